// Scanning of strings and comments, and the UTF-8 checks of documents.
//
// The scanners find where a token ends and check what it may hold; the
// parse functions also resolve escape sequences. Inputs start at the opening
// delimiter (or "#") and are views into the document; every failure is a
// decodeError (02_util/toml/decode_error.h) highlighting bytes of the document.
//
// A value without escape sequences is a view into the document. A value with
// escapes is built in a buffer owned by the StringArena handed in, which must
// outlive every use of the value (the parser keeps one per document).
//
// Thread safety: the functions keep no state; an arena serves one thread.
#ifndef QV_02_UTIL_TOML_SCANNER_H_
#define QV_02_UTIL_TOML_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::toml {

// Owns the buffers of resolved escape sequences; their addresses stay put
// while more are added.
class StringArena {
 public:
  std::string* NewBuffer() { return &buffers_.emplace_back(); }
  void Clear() { buffers_.clear(); }

 private:
  std::deque<std::string> buffers_;
};

// A scanned token: raw text with its delimiters, the value, the input after it.
struct StringToken {
  std::string_view raw;
  std::string_view value;
  std::string_view rest;
};

Error parseBasicString(std::string_view b, StringArena* arena, StringToken* out);
Error parseMultilineBasicString(std::string_view b, StringArena* arena, StringToken* out);
Error parseLiteralString(std::string_view b, StringToken* out);
Error parseMultilineLiteralString(std::string_view b, StringToken* out);

// Token scanners: token is the whole token, escaped whether it holds a backslash.
Error scanBasicString(std::string_view b, std::string_view* token, bool* escaped,
                      std::string_view* rest);
Error scanMultilineBasicString(std::string_view b, std::string_view* token, bool* escaped,
                               std::string_view* rest);
Error scanLiteralString(std::string_view b, std::string_view* token, std::string_view* rest);
Error scanMultilineLiteralString(std::string_view b, std::string_view* token,
                                 std::string_view* rest);

// The code point of the first length (4 or 8) hexadecimal digits of b.
Error hexToRune(std::string_view b, int length, uint32_t* out);

// A comment from "#" up to (not including) the line feed that ends it.
Error scanComment(std::string_view b, std::string_view* comment, std::string_view* rest);

// Length (1 to 4) of the allowed character that starts p; 0 when refused or cut off.
size_t utf8ValidNext(std::string_view p);

// The first refused sequence of p; size 0 when all of p is allowed.
struct InvalidSpan {
  size_t pos = 0;
  size_t size = 0;
};
InvalidSpan utf8TomlValidAlreadyEscaped(std::string_view p);

// Whether a byte below 0x80 may stand raw in a document (tab, line feed,
// carriage return and 0x20 to 0x7E).
bool IsAllowedAscii(uint8_t b);

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_SCANNER_H_
