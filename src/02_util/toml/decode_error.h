// The raw decode error: a message and the offending bytes of the document.
//
// Every fault found in a document (by the scanners, the parser, the literal
// conversions and the decoder) is raised as a decodeError. It only knows the
// highlighted stretch, which is a view into the document being decoded (it
// may be empty, for example at the end of the document), so it is cheap to
// make. The decoder's entry point turns the one that ends a decode into the
// positioned DecodeError (02_util/toml/errors.h).
//
// Thread safety: records are immutable once made.
#ifndef QV_02_UTIL_TOML_DECODE_ERROR_H_
#define QV_02_UTIL_TOML_DECODE_ERROR_H_

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"

namespace qv::toml {

// A key path: one text per key part.
using Key = std::vector<std::string>;

class decodeError final : public ErrorRecord {
 public:
  decodeError(std::string_view highlight, std::string message, Key key = {}, Error cause = {})
      : highlight_(highlight),
        message_(std::move(message)),
        key_(std::move(key)),
        cause_(std::move(cause)) {}

  // The message alone.
  std::string Text() const override { return message_; }
  // The error that the message repeats, if any (a text decoder's).
  Error Unwrap() const override { return cause_; }

  std::string_view highlight() const { return highlight_; }
  const std::string& message() const { return message_; }
  const Key& key() const { return key_; }

 private:
  std::string_view highlight_;
  std::string message_;
  Key key_;
  Error cause_;
};

// A decodeError whose message is the format applied to the arguments.
template <typename... Args>
Error newDecodeError(std::string_view highlight, fmt::format_string<Args...> format,
                     Args&&... args) {
  return Error(
      std::make_shared<decodeError>(highlight, fmt::format(format, std::forward<Args>(args)...)));
}

// A byte shown as a code point the way messages print it: "U+0062 'b'" (the
// character in quotes only when it is printable).
std::string RuneDisplay(uint8_t b);
// A byte taken as a code point and written as that character in UTF-8.
std::string RuneText(uint8_t b);

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_DECODE_ERROR_H_
