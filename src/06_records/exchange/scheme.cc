/*
 * Turns stored JSON schemes into typed producers and back, and strips or carries over their
 * credentials. Text goes through ParseObject to ProducerKinds::Read, which picks the reader
 * registered under the object's keyword. Credentials are never edited on a producer itself: it is
 * written out as JSON, ClearSecrets or FillSecrets changes that object, and the same table reads
 * it back into a new scheme. The table must therefore know the kind of a producer before copies
 * with or without secrets can be made of it.
 */
#include "06_records/exchange/scheme.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/jsonutil/parse.h"
#include "06_records/exchange/config.h"
#include "06_records/exchutil/placeholder.h"

namespace qv::exchange_scheme {

const Error ErrUnknownType = NewError("unknown type");

namespace {

using Json = nlohmann::json;

// The wrapper kind whose secrets are those of its "source".
constexpr std::string_view kPaperType = "paper";

// A missing or non-text "type" gives an empty keyword rather than an error, so the callers decide
// what an unknown kind means. " Binance " becomes "binance".
std::string Keyword(const Json& object) {
  auto it = object.find("type");
  if (it == object.end() || !it->is_string()) return {};
  return stringutil::ToASCIILower(stringutil::TrimASCIISpace(it->get_ref<const std::string&>()));
}

// FillSecrets carries top-level secrets over only for the kinds listed here. A kind added to the
// table but not here can be read, yet an update never inherits its stored secrets.
bool HasKeyAndSecret(std::string_view type) {
  return type == "binance" || type == "coinbase" || type == "custom";
}

// The text of a string member; empty when missing or not text.
std::string Text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error ParseError(const Json::exception& e);

// The error the JSON reader gives for empty input.
Error EmptyInputError() {
  try {
    // Parsing nothing throws, which yields the very message ParseObject gives for an empty text.
    Json never = Json::parse(std::string_view());
    (void)never;
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
  return NewError("empty input");
}

// The parser's text without the token it last read: a scheme holds
// credentials, and a broken one must not echo them into an error.
Error ParseError(const Json::exception& e) {
  std::string_view text = e.what();
  // When the marker is absent, find gives npos and the whole message stays. Otherwise all from the
  // marker on goes, including any "expected ..." part after the token.
  text = text.substr(0, text.find("; last read"));
  return NewError(std::string(text));
}

Result<Json> ParseObject(std::string_view text) {
  // Checked before parsing, so that too deep a text never becomes a tree of values.
  if (!jsonutil::NestsWithin(text)) return Fail(jsonutil::ErrTooDeep);
  try {
    Json j = Json::parse(text);
    // Valid JSON such as [] or 3 stops here, so callers may look up and set members by name
    // without a type check.
    if (!j.is_object()) return Fail(NewError("scheme must be a JSON object"));
    return j;
  } catch (const Json::exception& e) {
    return Fail(ParseError(e));
  }
}

// The default secret target: everything but the secrets.
Json WholeObjectTarget(const Json& object) {
  Json target = object;
  if (target.is_object()) {
    // A stored scheme carries "build_info" while a producer's own JSON need not; left in, it would
    // make equal configurations compare as different.
    for (const char* key : {"key", "secret", "build_info"}) target.erase(key);
  }
  return target;
}

// Fills the empty secrets of fresh from held, both producer objects, when
// the secrets would reach the same place.
void FillSecrets(const ProducerKinds& kinds, Json& fresh, const Json& held) {
  // Works on fresh in place and leaves held alone. A secret that fresh already has is never
  // overwritten.
  const std::string type = Keyword(fresh);
  if (type != Keyword(held)) return;
  if (HasKeyAndSecret(type)) {
    // Targets are compared before anything is filled in, on both complete objects.
    if (!kinds.SameSecretTarget(type, fresh, held)) return;
    for (const char* key : {"key", "secret"}) {
      // Each secret is decided by itself: a fresh key "k2" with an empty secret keeps "k2" and
      // takes the stored secret.
      if (Text(fresh, key).empty()) {
        std::string stored = Text(held, key);
        // An empty stored value is not written, so a member that fresh lacks stays absent.
        if (!stored.empty()) fresh[key] = std::move(stored);
      }
    }
  } else if (type == kPaperType) {
    auto fs = fresh.find("source");
    auto hs = held.find("source");
    if (fs != fresh.end() && hs != held.end() && fs->is_object() && hs->is_object()) {
      // The recursion compares the kinds of the sources too: "paper" over "binance" takes nothing
      // from "paper" over "coinbase".
      FillSecrets(kinds, *fs, *hs);
    }
  }
}

// The producer's text passes the same depth and object checks as text from outside.
Result<Json> ProducerObject(const exchutil::Producer& producer) {
  Result<std::string> text = producer.MarshalJSON();
  if (!text) return Fail(text.error());
  return ParseObject(*text);
}

}  // namespace

void ClearSecrets(Json& producer) {
  const std::string type = Keyword(producer);
  // Must come before the HasKeyAndSecret branch, which matches "custom" as well and would blank
  // the members instead of removing them.
  if (type == "custom") {
    producer.erase("key");
    producer.erase("secret");
  } else if (HasKeyAndSecret(type)) {
    // Assignment also creates a missing member, so {"type":"binance"} comes out with both secrets
    // present and empty.
    producer["key"] = "";
    producer["secret"] = "";
  } else if (type == kPaperType) {
    auto source = producer.find("source");
    if (source != producer.end() && source->is_object()) ClearSecrets(*source);
  } else if (type != exchutil::kPlaceholderType) {
    // A kind unknown here: its credentials, if any, go by the usual names.
    if (producer.contains("key")) producer["key"] = "";
    if (producer.contains("secret")) producer["secret"] = "";
  }
}

ProducerKinds::ProducerKinds() {
  Add(std::string(exchutil::kPlaceholderType),
      [](const Json& j) -> Result<std::shared_ptr<exchutil::Producer>> {
        Result<exchutil::PlaceholderConfig> c = exchutil::PlaceholderConfigFromJSON(j);
        if (!c) return Fail(c.error());
        return std::make_shared<exchutil::PlaceholderConfig>(std::move(*c));
      });
}

// The keyword is stored as given while Read looks up a lower-cased one, so "Binance" would never
// be found. Adding a keyword again replaces its whole entry, an earlier target included.
void ProducerKinds::Add(std::string type, Reader reader, SecretTarget target) {
  kinds_.insert_or_assign(std::move(type), Kind{std::move(reader), nullptr, std::move(target)});
}

void ProducerKinds::AddWrapper(std::string type, WrapperReader reader) {
  kinds_.insert_or_assign(std::move(type), Kind{nullptr, std::move(reader), nullptr});
}

Result<std::shared_ptr<exchutil::Producer>> ProducerKinds::ReadSource(const Json& object) const {
  auto source = object.find("source");
  // A source that is present but no object, such as 5, goes on to Read and fails there with
  // ErrUnknownType.
  if (source == object.end() || source->is_null()) return Fail(EmptyInputError());
  return Read(*source);
}

bool ProducerKinds::SameSecretTarget(std::string_view type, const Json& updated,
                                     const Json& stored) const {
  // A kind that is not in the table is compared by the default rule, like one added without a
  // target.
  auto it = kinds_.find(type);
  if (it != kinds_.end() && it->second.target) {
    return it->second.target(updated) == it->second.target(stored);
  }
  return WholeObjectTarget(updated) == WholeObjectTarget(stored);
}

Result<std::shared_ptr<exchutil::Producer>> ProducerKinds::Read(const Json& object) const {
  if (!object.is_object()) return Fail(ErrUnknownType);
  const std::string type = Keyword(object);
  auto it = kinds_.find(type);
  if (it == kinds_.end()) return Fail(ErrUnknownType);
  // Add and AddWrapper each set just one of the two readers. A wrapper also gets this table, so
  // that it can call ReadSource for what it wraps.
  if (it->second.wrapper) return it->second.wrapper(object, *this);
  return it->second.reader(object);
}

ProducerScheme::ProducerScheme(std::shared_ptr<const ProducerKinds> kinds)
    : kinds_(std::move(kinds)) {}

ProducerScheme::ProducerScheme(std::shared_ptr<const ProducerKinds> kinds,
                               std::shared_ptr<exchutil::Producer> producer,
                               buildinfo::BuildInfo build_info)
    : kinds_(std::move(kinds)),
      producer_(std::move(producer)),
      build_info_(std::move(build_info)) {}

Result<std::string> ProducerScheme::MarshalJSON() const {
  if (!producer_) return Fail(NewError("scheme has no exchange configuration"));
  Result<Json> object = ProducerObject(*producer_);
  if (!object) return Fail(object.error());
  nlohmann::ordered_json info;
  // Takes the running program's data; build_info_, which holds what was read, is not written back.
  buildinfo::to_json(info, buildinfo::Info());
  // Through text, so that its members are sorted like the rest.
  (*object)["build_info"] = Json::parse(info.dump());
  return object->dump();
}

Error ProducerScheme::UnmarshalJSON(std::string_view text) {
  Result<Json> object = ParseObject(text);
  if (!object) return object.error();
  buildinfo::BuildInfo info;
  // A missing and a null "build_info" both leave the default value.
  if (auto it = object->find("build_info"); it != object->end() && !it->is_null()) {
    // The conversion through text is needed because the build info reader works on ordered JSON.
    Result<buildinfo::BuildInfo> read =
        buildinfo::BuildInfoFromJSON(nlohmann::ordered_json::parse(it->dump()));
    if (!read) return read.error();
    info = std::move(*read);
  }
  if (!kinds_) return ErrUnknownType;
  Result<std::shared_ptr<exchutil::Producer>> producer = kinds_->Read(*object);
  if (!producer) return producer.error();
  // Both members change only here, after the last step that can fail, which keeps a failed read
  // from leaving a half-updated scheme.
  producer_ = std::move(*producer);
  build_info_ = std::move(info);
  return Error();
}

Error ProducerScheme::Scan(sqlutil::Value::Kind kind, std::string_view bytes) {
  if (kind != sqlutil::Value::Kind::kBlob) return ErrInvalidSchemeDataType;
  return UnmarshalJSON(bytes);
}

Result<std::shared_ptr<exchutil::Adapter>> ProducerScheme::Produce(
    const exchutil::ProduceDeps& deps) const {
  if (!producer_) return Fail(ErrUnknownType);
  return producer_->Produce(deps);
}

std::string ProducerScheme::Type() const { return producer_ ? producer_->Type() : std::string(); }

Error ProducerScheme::Validate() const {
  if (!producer_) return ErrUnknownType;
  return producer_->Validate();
}

Result<std::shared_ptr<ProducerScheme>> ProducerScheme::WithoutSecrets() const {
  if (!producer_) return std::make_shared<ProducerScheme>(kinds_);
  Result<Json> object = ProducerObject(*producer_);
  if (!object) return Fail(object.error());
  ClearSecrets(*object);
  // The reader of the kind has to accept emptied or removed secrets, or no copy can be made.
  Result<std::shared_ptr<exchutil::Producer>> producer = kinds_->Read(*object);
  if (!producer) return Fail(producer.error());
  return std::make_shared<ProducerScheme>(kinds_, std::move(*producer), build_info_);
}

Result<std::shared_ptr<ProducerScheme>> ProducerScheme::WithSecretsOf(
    const sqlutil::Document& held) const {
  if (!producer_) return Fail(ErrUnknownType);
  // A stored scheme that cannot be read has nothing to keep.
  Result<std::string> held_text = held.Value();
  Result<Json> held_object = held_text ? ParseObject(*held_text) : Fail(held_text.error());
  // This copy shares the producer with the original instead of building a new one.
  if (!held_object) return std::make_shared<ProducerScheme>(*this);
  Result<Json> object = ProducerObject(*producer_);
  if (!object) return Fail(object.error());
  // Has to run before Read, since the new producer takes its secrets from this object.
  FillSecrets(*kinds_, *object, *held_object);
  Result<std::shared_ptr<exchutil::Producer>> producer = kinds_->Read(*object);
  if (!producer) return Fail(producer.error());
  return std::make_shared<ProducerScheme>(kinds_, std::move(*producer), build_info_);
}

sqlutil::DocumentMaker SchemeMaker(std::shared_ptr<const ProducerKinds> kinds) {
  // Each call makes a new empty scheme; the table is shared by all of them.
  return [kinds = std::move(kinds)]() -> std::unique_ptr<sqlutil::Document> {
    return std::make_unique<ProducerScheme>(kinds);
  };
}

}  // namespace qv::exchange_scheme
