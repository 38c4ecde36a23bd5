// Parsing JSON read from outside the process (request bodies, WebSocket
// messages, files, exchange replies, stored documents) under one nesting
// limit.
//
// The JSON parser itself does not recurse, but copying, writing, comparing
// and destroying a parsed value do, one stack frame per level: a document of
// arrays nested 100,000 deep parses fine and then overflows the stack. Every
// parse of outside text goes through here, so no value deeper than
// kMaxDepth levels exists in the process.
//
// Thread safety: pure functions.
#ifndef QV_02_UTIL_JSONUTIL_PARSE_H_
#define QV_02_UTIL_JSONUTIL_PARSE_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::jsonutil {

// The deepest nesting of arrays and objects accepted ("[[1]]" is 2 deep).
inline constexpr std::size_t kMaxDepth = 512;

// "json: nesting exceeds 512 levels".
extern const Error ErrTooDeep;
// "json: a NUL byte is no part of a JSON text".
extern const Error ErrNulByte;

// Whether text holds a NUL byte. JSON has none anywhere (in a string it is
// written "\u0000"), but the parser takes one for the end of the input and
// would read "{}" out of "{}\0anything".
inline bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the arrays and objects of text nest at most max_depth deep. Only
// brackets outside strings count; the scan does not check the rest of the
// syntax (the parser does).
bool NestsWithin(std::string_view text, std::size_t max_depth = kMaxDepth);

// The JSON value of the whole of text; a discarded value
// (is_discarded()) when text is no JSON, holds a NUL byte or nests too deep.
// In place of Json::parse(text, nullptr, false).
template <class Json = nlohmann::json>
Json Parse(std::string_view text) {
  if (!NestsWithin(text) || HoldsNul(text)) return Json(nlohmann::json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The JSON value of the whole of text, or the parser's error text
// ("[json.exception.parse_error.101] ..."), ErrTooDeep or ErrNulByte.
template <class Json = nlohmann::json>
Result<Json> ParseChecked(std::string_view text) {
  if (!NestsWithin(text)) return Fail(ErrTooDeep);
  if (HoldsNul(text)) return Fail(ErrNulByte);
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(NewError(e.what()));
  }
}

// The first JSON value of text; anything after it is not read. Fails as
// ParseChecked does.
Result<nlohmann::json> ParseFirst(std::string_view text);

}  // namespace qv::jsonutil

#endif  // QV_02_UTIL_JSONUTIL_PARSE_H_
