/*
 * Measures bracket depth in one pass without recursion, and lets the parser build a value only
 * once that scan has passed. Both kinds of parse failure come back as a Result, not as an
 * exception.
 */
#include "02_util/jsonutil/parse.h"

namespace qv::jsonutil {

const Error ErrTooDeep = NewError("json: nesting exceeds 512 levels");
const Error ErrNulByte = NewError("json: a NUL byte is no part of a JSON text");
static_assert(kMaxDepth == 512, "the text of ErrTooDeep names the limit");

bool NestsWithin(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Without the skip, the quote in \" would end the string early and later brackets would be
        // miscounted. A backslash at the very end just ends the loop.
        ++i;  // the escaped character, a quote perhaps
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closer is left for the parser to reject; the guard keeps the unsigned depth from
        // wrapping below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Result<nlohmann::json> ParseFirst(std::string_view text) {
  if (!NestsWithin(text)) return Fail(ErrTooDeep);
  nlohmann::json result;
  // The false turns exceptions off, so a syntax error shows up in the return value and in
  // is_errored().
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(result, false);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                      nlohmann::json::input_format_t::json, /*strict=*/false);
  if (!ok || sax.is_errored()) return Fail(NewError("json: invalid JSON text"));
  return result;
}

}  // namespace qv::jsonutil
