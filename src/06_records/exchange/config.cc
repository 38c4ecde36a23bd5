/*
 * Applies creates and updates to an exchange configuration and turns configurations into and out
 * of JSON. A request body passes through InputFromJSON into an Input, which New or
 * Config::ApplyInput applies as name, scheme and identity, in that order. The identity comes last
 * because SetIdentity checks it against the type of the scheme already in the record. On the way
 * out, WithoutSecrets makes a copy with the credentials emptied, and ConfigToJSON writes a record
 * as it stands.
 */
#include "06_records/exchange/config.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "02_util/errutil/status_error_data.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/validation/errors.h"

namespace qv::exchange_scheme {

const Error ErrInvalidSchemeDataType = NewError("invalid scheme data type");
const Error ErrInvalidIdentity = errutil::NewStatus(400, "invalid identity");

namespace {

Error InvalidScheme() {
  static const Error err = errutil::NewStatus(400, "invalid scheme");
  return err;
}

// The validation errors as the answer shows them: the field-to-message
// object of a validation error, else its text.
nlohmann::json SchemeErrors(const Error& err) {
  if (const auto* errors = err.As<validation::Errors>()) {
    // Parsed back so that the errors nest in the answer as an object and not as a quoted string.
    auto parsed = jsonutil::Parse<nlohmann::json>(errors->MarshalJSON());
    if (!parsed.is_discarded()) return parsed;
  }
  return err.Text();
}

}  // namespace

std::unique_ptr<Scheme> NewRawScheme() {
  return std::make_unique<sqlutil::RawDocument>(ErrInvalidSchemeDataType);
}

Result<Summary> Config::ApplyInput(const Input& in) {
  Summary summary;
  Result<configutil::CoreSummary> core = Core::ApplyInput({.Name = in.Name});
  if (!core) return Fail(core.error());
  summary.Name = core->Name;
  Result<bool> scheme = SetScheme(in.Scheme);
  if (!scheme) return Fail(scheme.error());
  summary.Scheme = *scheme;
  // Must follow SetScheme. When an update moves from type A to type B without giving an identity,
  // this call sees B, finds the old identity of type A and makes a new one; run earlier, it would
  // keep the old one.
  Result<bool> identity = SetIdentity(in.Identity);
  if (!identity) return Fail(identity.error());
  summary.Identity = *identity;
  return summary;
}

Result<bool> Config::SetScheme(std::shared_ptr<const ProducerScheme> scheme) {
  if (!scheme) {
    if (Scheme) return false;
    return Fail(InvalidScheme());
  }
  // A record without a scheme has nothing to fill from, so empty secrets reach Validate as they
  // are.
  if (Scheme) {
    // Empty secrets keep the stored ones (between schemes of one kind).
    Result<std::shared_ptr<ProducerScheme>> filled = scheme->WithSecretsOf(*Scheme);
    if (!filled) return Fail(filled.error());
    scheme = std::move(*filled);
  }
  // Runs after the filling, so it judges the secrets that would be stored and not the blanks an
  // update sent. The record's own scheme is replaced only once this passes.
  if (Error err = scheme->Validate()) {
    return Fail(
        errutil::NewWithData(400, {{"scheme_errors", SchemeErrors(err)}}, "invalid scheme"));
  }
  Scheme = std::move(scheme);
  return true;
}

Result<bool> Config::SetIdentity(std::optional<exchutil::Identity> identity) {
  std::string type;
  // A null scheme or one without typed form leaves type empty, and an empty type matches any
  // identity in the checks below.
  if (const auto* typed = dynamic_cast<const ProducerScheme*>(Scheme.get())) {
    type = typed->Type();
  }
  if (identity) {
    if (!type.empty() && identity->Type != type) return Fail(ErrInvalidIdentity);
    Identity = std::move(*identity);
    return true;
  }
  // An empty ID means the record has no identity yet, so one is made even when the types agree.
  if (!Identity.ID.empty() && (type.empty() || Identity.Type == type)) return false;
  // The scheme changed its exchange type: the old identity keeps what was
  // recorded for the old exchange.
  Result<exchutil::Identity> made = exchutil::NewIdentity(std::move(type));
  if (!made) return Fail(made.error());
  Identity = std::move(*made);
  return true;
}

Result<Config> Config::WithoutSecrets() const {
  // The copy shares the scheme pointer at first. Both paths below point it at a new document and
  // leave this record's scheme alone.
  Config copy = *this;
  if (!Scheme) return copy;
  if (const auto* typed = dynamic_cast<const ProducerScheme*>(Scheme.get())) {
    Result<std::shared_ptr<ProducerScheme>> clear = typed->WithoutSecrets();
    if (!clear) return Fail(clear.error());
    copy.Scheme = std::move(*clear);
    return copy;
  }
  // A scheme without typed form: clear the members by name.
  Result<std::string> text = Scheme->Value();
  if (!text) return Fail(text.error());
  auto object = jsonutil::Parse<nlohmann::json>(*text);
  // Also catches text that did not parse, since a discarded value is not an object.
  if (!object.is_object()) return Fail(NewError("invalid scheme json"));
  ClearSecrets(object);
  copy.Scheme = std::make_shared<sqlutil::RawDocument>(ErrInvalidSchemeDataType, object.dump());
  return copy;
}

// The scheme must not be null: the fresh record has none to keep, so SetScheme answers "invalid
// scheme". Without an identity, a new one of the scheme's type is made.
Result<Config> New(std::string_view name, std::shared_ptr<const ProducerScheme> scheme,
                   std::optional<exchutil::Identity> identity) {
  Result<configutil::Core> core = configutil::NewCore(name);
  if (!core) return Fail(core.error());
  Config c;
  // Assigns the core part only; Scheme and Identity keep their empty defaults until ApplyInput
  // sets them.
  static_cast<configutil::Core&>(c) = std::move(*core);
  Result<Summary> applied = c.ApplyInput(
      {.Name = std::string(name), .Scheme = std::move(scheme), .Identity = std::move(identity)});
  if (!applied) return Fail(applied.error());
  return c;
}

// The scheme is written with whatever secrets it holds, so an answer to the outside needs the copy
// from WithoutSecrets. The ordered document keeps the members in the order they are added here.
Result<nlohmann::ordered_json> ConfigToJSON(const Config& c) {
  nlohmann::ordered_json j;
  configutil::to_json(j, static_cast<const configutil::Core&>(c));
  if (c.Scheme) {
    Result<std::string> text = c.Scheme->Value();
    if (!text) return Fail(text.error());
    auto scheme = jsonutil::Parse<nlohmann::ordered_json>(*text);
    if (scheme.is_discarded()) return Fail(NewError("invalid scheme json"));
    j["scheme"] = std::move(scheme);
  } else {
    j["scheme"] = nullptr;
  }
  exchutil::to_json(j["identity"], c.Identity);
  return j;
}

// An absent member and a null one are treated alike: both leave the Input's default, which keeps
// the current value on an update. The scheme is only decoded here; SetScheme validates it later,
// after filling in the stored secrets.
Result<Input> InputFromJSON(const nlohmann::json& j, std::shared_ptr<const ProducerKinds> kinds) {
  if (!j.is_object()) return Fail(errutil::NewStatus(400, "invalid input"));
  Input in;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(errutil::NewStatus(400, "invalid name"));
    in.Name = it->get<std::string>();
  }
  if (auto it = j.find("scheme"); it != j.end() && !it->is_null()) {
    auto scheme = std::make_shared<ProducerScheme>(std::move(kinds));
    if (Error err = scheme->UnmarshalJSON(it->dump())) return Fail(err);
    in.Scheme = std::move(scheme);
  }
  return in;
}

}  // namespace qv::exchange_scheme
