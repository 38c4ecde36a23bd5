/*
 * Makes, changes and writes engine configurations whose scheme is held either as a typed Scheme or
 * as stored JSON text. Changes from a create or an update go through ApplyInput and SetScheme,
 * which fills empty secrets from the current scheme, validates, and only then replaces it. Writing
 * goes through WriteConfig for both the full and the public form; the public one strips secrets
 * from the JSON it has just made. Reading from JSON only decodes: validation waits until the
 * scheme is set on a record.
 */
#include "07_strategy/config/config.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/errutil/status_error_data.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/validation/errors.h"
#include "07_strategy/config/scheme.h"

namespace qv::config {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The validation errors as an answer shows them: the field-to-message
// object of a validation error map, else its text.
json SchemeErrors(const Error& err) {
  if (const auto* errors = err.As<validation::Errors>()) return errors->JSON();
  return err.Text();
}

// The stored text of a document as JSON.
Result<ordered_json> TextJSON(std::string_view text) {
  // Bad text comes back as a discarded value, not as an exception; CheckJSON then goes over the
  // same text to supply the error.
  ordered_json j = jsonutil::Parse<ordered_json>(text);
  if (j.is_discarded()) return Fail(sqlutil::CheckJSON(text));
  return j;
}

// The written JSON of a scheme document: the typed form's (read from the
// text when it is text), else the text as stored.
Result<ordered_json> SchemeJSON(const Document& doc) {
  // Text is read into a Scheme first, so that a text record and a typed one with the same content
  // are written alike. Text that Scheme refuses keeps its own members and order.
  if (const auto* typed = dynamic_cast<const Scheme*>(&doc)) return typed->ToJSON();
  Result<std::string> text = doc.Value();
  if (!text) return Fail(text.error());
  if (Result<Scheme> read = Scheme::FromText(*text); read) return read->ToJSON();
  return TextJSON(*text);
}

Result<ordered_json> WriteConfig(const Config& c, bool with_secrets) {
  ordered_json j;
  configutil::to_json(j, static_cast<const configutil::Core&>(c));
  if (!c.Scheme) {
    j["scheme"] = nullptr;
    return j;
  }
  Result<ordered_json> scheme = SchemeJSON(*c.Scheme);
  if (!scheme) return Fail(scheme.error());
  // Works on the JSON made above, so the scheme shared with other records keeps its secrets.
  if (!with_secrets) StripSchemeSecrets(*scheme);
  j["scheme"] = *std::move(scheme);
  return j;
}

}  // namespace

Result<std::shared_ptr<const Scheme>> Config::TypedScheme() const {
  if (!Scheme) return Fail(configutil::ErrInvalidScheme);
  // A typed scheme is shared, not copied. Text is decoded anew on each call, and the result is not
  // kept in the record.
  if (auto typed = std::dynamic_pointer_cast<const config::Scheme>(Scheme)) return typed;
  Result<std::string> text = Scheme->Value();
  if (!text) return Fail(text.error());
  Result<config::Scheme> read = config::Scheme::FromText(*text);
  if (!read) return Fail(read.error());
  return std::make_shared<const config::Scheme>(*std::move(read));
}

Result<Summary> Config::ApplyInput(const Input& in) {
  Summary summary;
  // Runs even for an empty name, as this step also sets updated_at. It is not undone when the
  // scheme is refused below.
  Result<configutil::CoreSummary> core = Core::ApplyInput({.Name = in.Name});
  if (!core) return Fail(core.error());
  summary.Name = core->Name;
  Result<bool> scheme = SetScheme(in.Scheme);
  if (!scheme) return Fail(scheme.error());
  summary.Scheme = *scheme;
  return summary;
}

Result<bool> Config::SetScheme(std::shared_ptr<const config::Scheme> scheme) {
  if (!scheme) {
    if (Scheme) return false;
    return Fail(configutil::ErrInvalidScheme);
  }
  if (Scheme) {
    // A stored scheme this program cannot read has no secrets to give.
    if (Result<std::shared_ptr<const config::Scheme>> current = TypedScheme(); current) {
      // Filling comes before validation, so a scheme sent back with its secrets emptied is judged
      // with the stored ones in place. The result is a new object; the caller's scheme stays as it
      // was.
      Result<std::shared_ptr<config::Scheme>> filled = scheme->WithSecretsOf(**current);
      if (!filled) return Fail(filled.error());
      scheme = *std::move(filled);
    }
  } else if (scheme->scouts_shown && scheme->Scouts.IsEmpty()) {
    // No token to keep: an empty "scouts" section is no Telegram, and a
    // stored one would show Telegram as configured.
    auto plain = std::make_shared<config::Scheme>(*scheme);
    // Cleared on a copy, since the incoming scheme is const and the caller may still hold it.
    plain->scouts_shown = false;
    scheme = std::move(plain);
  }
  if (Error err = scheme->Validate()) {
    return Fail(
        errutil::NewWithData(400, {{"scheme_errors", SchemeErrors(err)}}, "invalid scheme"));
  }
  // Assigned last: each failure above leaves the record with its old scheme.
  Scheme = std::move(scheme);
  return true;
}

Result<Config> Config::WithoutSecrets() const {
  Config copy = *this;
  if (!Scheme) return copy;
  if (Result<std::shared_ptr<const config::Scheme>> typed = TypedScheme(); typed) {
    Result<std::shared_ptr<config::Scheme>> clear = (*typed)->WithoutSecrets();
    if (!clear) return Fail(clear.error());
    copy.Scheme = *std::move(clear);
    return copy;
  }
  // Text this program cannot read as a scheme: clear the members by name.
  Result<std::string> text = Scheme->Value();
  if (!text) return Fail(text.error());
  // Text that is not JSON has no members to clear, so an error is returned and not a copy that
  // still carries the text.
  Result<ordered_json> j = TextJSON(*text);
  if (!j) return Fail(j.error());
  StripSchemeSecrets(*j);
  copy.Scheme = std::make_shared<sqlutil::RawDocument>(ErrInvalidSchemeDataType, j->dump());
  return copy;
}

Result<Config> New(std::string_view name, std::shared_ptr<const Scheme> scheme) {
  Result<configutil::Core> core = configutil::NewCore(name);
  if (!core) return Fail(core.error());
  Config c;
  static_cast<configutil::Core&>(c) = *std::move(core);
  // Applies the name a second time, along with the scheme, by the same path as an update. That
  // stamps UpdatedAt later than CreatedAt, hence the assignment below.
  Result<Summary> applied = c.ApplyInput({.Name = std::string(name), .Scheme = std::move(scheme)});
  if (!applied) return Fail(applied.error());
  c.UpdatedAt = c.CreatedAt;  // one instant for a new record
  return c;
}

bool IsZeroID(std::string_view id) {
  return id.empty() || id == std::string_view("00000000000000000000");
}

Result<ordered_json> ConfigToJSON(const Config& c) { return WriteConfig(c, true); }

Result<ordered_json> PublicConfigJSON(const Config& c) { return WriteConfig(c, false); }

Result<ordered_json> PublicSchemeJSON(const Document& scheme) {
  Result<ordered_json> j = SchemeJSON(scheme);
  if (!j) return Fail(j.error());
  StripSchemeSecrets(*j);
  return j;
}

// Copies the given scheme as it is and strips nothing, so the caller must pass one already without
// secrets.
ordered_json PublicConfigJSON(const Config& c, const ordered_json& scheme) {
  ordered_json j;
  configutil::to_json(j, static_cast<const configutil::Core&>(c));
  j["scheme"] = scheme;
  return j;
}

// A null "scheme" counts as absent. The scheme is decoded but not validated, so a record read here
// may hold one that SetScheme would refuse.
Result<Config> ConfigFromJSON(const json& j) {
  Config c;
  if (Error err = configutil::CoreFromJSON(j, c)) return Fail(err);
  if (auto it = j.find("scheme"); it != j.end() && !it->is_null()) {
    Result<config::Scheme> scheme = Scheme::FromJSON(*it);
    if (!scheme) return Fail(scheme.error());
    c.Scheme = std::make_shared<const config::Scheme>(*std::move(scheme));
  }
  return c;
}

// Checks kinds only. An absent or null name leaves Name empty, which keeps the name in an update
// but is refused by New.
Result<Input> InputFromJSON(const json& j) {
  if (!j.is_object()) return Fail(errutil::NewStatus(400, "invalid input"));
  Input in;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(configutil::ErrInvalidName);
    in.Name = it->get<std::string>();
  }
  if (auto it = j.find("scheme"); it != j.end() && !it->is_null()) {
    Result<config::Scheme> scheme = Scheme::FromJSON(*it);
    if (!scheme) return Fail(scheme.error());
    in.Scheme = std::make_shared<const config::Scheme>(*std::move(scheme));
  }
  return in;
}

std::unique_ptr<Document> NewRawScheme() {
  return std::make_unique<sqlutil::RawDocument>(ErrInvalidSchemeDataType);
}

std::unique_ptr<Document> NewSchemeDocument() { return std::make_unique<Scheme>(); }

}  // namespace qv::config
