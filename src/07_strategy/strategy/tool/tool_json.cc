/*
 * Reads and writes the JSON members that several tool kinds share. The keyword readers and writers
 * go through two templates, which differ per type only in the parser and the refusal error, while
 * conditions convert themselves. Readers change their target only after the member has parsed, and
 * writers add a member only once its value has been converted, so a failure leaves both as they
 * were.
 */
#include "07_strategy/strategy/tool/tool_json.h"

#include <string>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::tool::tooljson {

namespace jr = stratutil::jsonread;

namespace {

// The library's keyword errors are plain; read from a configuration they
// are the user's fault, so they are refused with 400 and the same text.
const qv::Error ErrMATypeRefused = errutil::NewStatus(400, "invalid moving average");
const qv::Error ErrBandRefused = errutil::NewStatus(400, "invalid band");
const qv::Error ErrTrendRefused = errutil::NewStatus(400, "invalid trend");

// Reads one keyword with parse. Whatever parse reports, the caller gets the refused error instead,
// tied to the key.
template <class T, class Parse>
qv::Error ReadKeyword(const Json& obj, std::string_view key, T* out, const qv::Error& refused,
                      Parse parse) {
  const Json* m = jr::Find(obj, key);
  // An absent member counts as success, and the caller's value stays in place as the default.
  if (m == nullptr) return {};
  // Checked before get_ref, which would throw on a value that is not a string.
  if (!m->is_string()) return jr::AtKey(obj, key, refused);
  Result<T> v = parse(m->get_ref<const std::string&>());
  if (!v) return jr::AtKey(obj, key, refused);
  *out = *v;
  return {};
}

template <class T>
qv::Error WriteKeyword(OrderedJson& out, std::string_view key, T value) {
  // A value without a keyword fails here, before the member is created in out.
  Result<std::string_view> text = indicators::Text(value);
  if (!text) return text.error();
  out[std::string(key)] = *text;
  return {};
}

}  // namespace

qv::Error ReadCondition(const Json& obj, std::string_view key, ::qv::tool::Condition* out) {
  const Json* m = jr::Find(obj, key);
  if (m == nullptr) return {};
  Result<::qv::tool::Condition> c = ::qv::tool::Condition::FromJSON(*m);
  // Unlike the keyword readers, this passes on the condition's own error, so the caller learns
  // what was wrong inside it.
  if (!c) return jr::AtKey(obj, key, c.error());
  *out = *std::move(c);
  return {};
}

qv::Error ReadMAType(const Json& obj, std::string_view key, indicators::MAType* out) {
  return ReadKeyword(obj, key, out, ErrMATypeRefused,
                     [](std::string_view s) { return indicators::ParseMAType(s); });
}

qv::Error ReadBand(const Json& obj, std::string_view key, indicators::Band* out) {
  return ReadKeyword(obj, key, out, ErrBandRefused,
                     [](std::string_view s) { return indicators::ParseBand(s); });
}

qv::Error ReadTrend(const Json& obj, std::string_view key, indicators::Trend* out) {
  return ReadKeyword(obj, key, out, ErrTrendRefused,
                     [](std::string_view s) { return indicators::ParseTrend(s); });
}

qv::Error WriteCondition(OrderedJson& out, std::string_view key, const ::qv::tool::Condition& c) {
  // Filled separately so that out does not receive a half-written condition.
  OrderedJson j;
  if (qv::Error err = c.MarshalJSON(j)) return err;
  out[std::string(key)] = std::move(j);
  return {};
}

qv::Error WriteCandleField(OrderedJson& out, std::string_view key, chartutil::CandleField f) {
  Result<std::string_view> text = chartutil::MarshalText(f);
  if (!text) return text.error();
  out[std::string(key)] = *text;
  return {};
}

qv::Error WriteMAType(OrderedJson& out, std::string_view key, indicators::MAType t) {
  return WriteKeyword(out, key, t);
}

qv::Error WriteBand(OrderedJson& out, std::string_view key, indicators::Band b) {
  return WriteKeyword(out, key, b);
}

qv::Error WriteTrend(OrderedJson& out, std::string_view key, indicators::Trend t) {
  return WriteKeyword(out, key, t);
}

}  // namespace qv::tool::tooljson
