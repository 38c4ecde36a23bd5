/*
 * Reads members of JSON objects into typed fields for the node decoders, and writes the common
 * node fields back. Some readers hand the work to jsonutil under one shared policy; the rest look
 * the member up with Find, check its JSON kind and parse it, and assign to out only once that has
 * succeeded. Errors about a member pass through AtKey, which adds the key to their path.
 */
#include "07_strategy/strategy/stratutil/json_reader.h"

#include <limits>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/member.h"
#include "03_log/timeutil/duration.h"
#include "06_records/exchutil/records.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/member_error.h"
#include "07_strategy/strategy/stratutil/text.h"

namespace qv::stratutil::jsonread {

qv::Error Invalid(std::string_view key) {
  return errutil::NewStatus(400, "invalid " + std::string(key));
}

namespace {

// The policy's callback takes a second argument, which is ignored here so that the error names
// just the key.
qv::Error InvalidMember(std::string_view key, std::string_view) { return Invalid(key); }

// Keys match exactly first, then without regard to ASCII letter case.
constexpr jsonutil::MemberPolicy kPolicy{true, &InvalidMember};

}  // namespace

const Json* Find(const Json& obj, std::string_view key) {
  return jsonutil::FindMember(obj, key, kPolicy);
}

// Readers pass their result in directly, success included, so an unset err must return before
// anything else. An err that already has a path, such as one from inside a node list, gets this
// key put in front of it.
qv::Error AtKey(const Json& obj, std::string_view key, qv::Error err) {
  if (!err) return err;
  // The key as written, so a client finds the member in its own text.
  std::string written(key);
  // For key "mode" and an object holding only "Mode", the exact test fails and the loop makes
  // "Mode" the path segment. If nothing matches, key itself is used.
  if (obj.is_object() && !obj.contains(key)) {
    // Takes the first match in iteration order, which for nlohmann::json is sorted key order, not
    // the order of the text: "MODE" comes before "Mode".
    for (auto m = obj.begin(); m != obj.end(); ++m) {
      if (stringutil::EqualFoldASCII(m.key(), key)) {
        written = m.key();
        break;
      }
    }
  }
  return At(std::move(written), std::move(err));
}

qv::Result<std::string> ReadKind(const Json& obj, std::string_view what) {
  // Find needs an object, so this check comes first. The error carries no key, as the whole value
  // is at fault.
  if (!obj.is_object()) return Fail(Invalid(what));
  const Json* m = Find(obj, "type");
  // A missing type is no error here. KindRegistry::Decode turns the empty keyword into
  // ErrUnknownType, while DecodeReport still accepts it beside a non-empty "error".
  if (m == nullptr) return std::string();
  if (!m->is_string()) return Fail(AtKey(obj, "type", Invalid("type")));
  return Keyword(m->get_ref<const std::string&>());
}

qv::Error ReadString(const Json& obj, std::string_view key, std::string* out) {
  return AtKey(obj, key, jsonutil::ReadString(obj, key, out, kPolicy));
}

qv::Error ReadBool(const Json& obj, std::string_view key, bool* out) {
  return AtKey(obj, key, jsonutil::ReadBool(obj, key, out, kPolicy));
}

qv::Error ReadInt64(const Json& obj, std::string_view key, int64_t* out) {
  return AtKey(obj, key, jsonutil::ReadInt(obj, key, out, kPolicy));
}

qv::Error ReadUint64(const Json& obj, std::string_view key, uint64_t* out) {
  return AtKey(obj, key, jsonutil::ReadInt(obj, key, out, kPolicy));
}

qv::Error ReadDecimal(const Json& obj, std::string_view key, Decimal* out) {
  return AtKey(obj, key, jsonutil::ReadDecimal(obj, key, out, kPolicy));
}

qv::Error ReadDuration(const Json& obj, std::string_view key, Duration* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return AtKey(obj, key, Invalid(key));
  Result<Duration> d = timeutil::UnmarshalText(m->get_ref<const std::string&>());
  // Keeps the parser's own error and adds only the key; out has not been touched yet.
  if (!d) return AtKey(obj, key, d.error());
  *out = *d;
  return {};
}

qv::Error ReadTime(const Json& obj, std::string_view key, Time* out) {
  return AtKey(obj, key, jsonutil::ReadTime(obj, key, out, kPolicy));
}

qv::Error ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>* out) {
  return AtKey(obj, key, jsonutil::ReadStrings(obj, key, out, kPolicy));
}

qv::Error ReadInt64s(const Json& obj, std::string_view key, std::vector<int64_t>* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_array()) return AtKey(obj, key, Invalid(key));
  // Filled aside so that a bad element leaves out as it was. An empty array does replace out with
  // an empty list, unlike a missing member.
  std::vector<int64_t> list;
  list.reserve(m->size());
  for (const Json& e : *m) {
    // nlohmann counts unsigned values as integers too, and get<int64_t> would wrap a large one
    // silently. So 9223372036854775807 is taken and 9223372036854775808 refused; 1.0 is a float
    // and refused as well.
    if (e.is_number_integer() &&
        !(e.is_number_unsigned() &&
          e.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      list.push_back(e.get<int64_t>());
    } else {
      // One bad element refuses the whole list, and the error is placed at the list's key without
      // an index.
      return AtKey(obj, key, Invalid(key));
    }
  }
  *out = std::move(list);
  return {};
}

qv::Error ReadCandleField(const Json& obj, std::string_view key, chartutil::CandleField* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  // A value that is not a text gets the same error type as a field keyword's own, not "invalid
  // <key>".
  if (!m->is_string()) return AtKey(obj, key, chartutil::ErrInvalidCandleField);
  Result<chartutil::CandleField> f = chartutil::ParseCandleField(m->get_ref<const std::string&>());
  if (!f) return AtKey(obj, key, f.error());
  *out = *f;
  return {};
}

qv::Error ReadTickerField(const Json& obj, std::string_view key, chartutil::TickerField* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return AtKey(obj, key, chartutil::ErrInvalidTickerField);
  Result<chartutil::TickerField> f = chartutil::ParseTickerField(m->get_ref<const std::string&>());
  if (!f) return AtKey(obj, key, f.error());
  *out = *f;
  return {};
}

qv::Error ReadSide(const Json& obj, std::string_view key, std::string* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return AtKey(obj, key, exchutil::ErrInvalidSide);
  // Parsing and then storing SideWord's result means out holds the canonical word, not the user's
  // spelling.
  Result<exchutil::Side> side = exchutil::ParseSide(m->get_ref<const std::string&>());
  if (!side) return AtKey(obj, key, side.error());
  *out = exchutil::SideWord(*side);
  return {};
}

qv::Error ReadSequenceMode(const Json& obj, std::string_view key, SequenceMode* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  // The kind check must precede get_ref, which needs the value to be a string.
  if (!m->is_string()) return AtKey(obj, key, ErrInvalidSequenceMode);
  Result<SequenceMode> v = SequenceMode::Parse(m->get_ref<const std::string&>());
  if (!v) return AtKey(obj, key, v.error());
  *out = *v;
  return {};
}

qv::Error ReadSequenceOperator(const Json& obj, std::string_view key, SequenceOperator* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return AtKey(obj, key, ErrInvalidSequenceOperator);
  Result<SequenceOperator> v = SequenceOperator::Parse(m->get_ref<const std::string&>());
  if (!v) return AtKey(obj, key, v.error());
  *out = *v;
  return {};
}

qv::Error ReadContextString(const Json& obj, std::string_view key, ContextString* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  // A JSON null never gets here, because Find reports it as missing; out then keeps its value
  // instead of becoming empty.
  Result<ContextString> s = ContextStringFromJSON(*m);
  // Names the key in place of the general "invalid context string".
  if (!s) return AtKey(obj, key, Invalid(key));
  *out = *std::move(s);
  return {};
}

qv::Error ReadContextStrings(const Json& obj, std::string_view key,
                             std::vector<ContextString>* out) {
  const Json* m = Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_array()) return AtKey(obj, key, Invalid(key));
  std::vector<ContextString> list;
  list.reserve(m->size());
  for (const Json& e : *m) {
    // Elements do not go through Find, so a null inside the array becomes an empty context string:
    // ["a", null] gives two entries.
    Result<ContextString> s = ContextStringFromJSON(e);
    if (!s) return AtKey(obj, key, Invalid(key));
    list.push_back(*std::move(s));
  }
  *out = std::move(list);
  return {};
}

qv::Error ReadContextConfig(const Json& obj, ContextConfig* out) {
  const Json* m = Find(obj, "context_id");
  if (m == nullptr) return {};
  if (!m->is_string()) return AtKey(obj, "context_id", Invalid("context_id"));
  Result<ContextID> id = ContextID::Parse(m->get_ref<const std::string&>());
  if (!id) return AtKey(obj, "context_id", id.error());
  // Assigned only after a successful parse, so a refused id leaves the earlier one in place.
  out->ContextID = *std::move(id);
  return {};
}

qv::Error ReadMetadata(const Json& obj, Metadata* out) {
  return ReadString(obj, "description", &out->Description);
}

qv::Error ReadPlainBinder(const Json& obj, PlainBinder* out) {
  return ReadBool(obj, "bind_err", &out->BindErr);
}

// Leaving out an empty id loses nothing: ReadContextConfig skips a missing member, so a fresh
// record stays empty.
void WriteContextConfig(OrderedJson& out, const ContextConfig& c) {
  if (!c.ContextID.empty()) out["context_id"] = c.ContextID.String();
}

void WriteMetadata(OrderedJson& out, const Metadata& m) {
  if (!m.Description.empty()) out["description"] = m.Description;
}

// Only true is written, since ReadPlainBinder leaves the field unchanged when the member is
// missing.
void WritePlainBinder(OrderedJson& out, const PlainBinder& b) {
  if (b.BindErr) out["bind_err"] = true;
}

}  // namespace qv::stratutil::jsonread
