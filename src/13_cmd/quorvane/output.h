// What the management commands print.
//
// Messages of the form "...\n\r" end with a line feed and a carriage
// return; lines end with a line feed only. Names are quoted with Quote, so
// a name holding control characters or quotes cannot disguise the message
// around it. Times are shown as "2024-02-19 11:41 UTC" in their own zone.
//
// Thread safety: an Output belongs to the command that prints.
#ifndef QV_13_CMD_QUORVANE_OUTPUT_H_
#define QV_13_CMD_QUORVANE_OUTPUT_H_

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::quorvane {

// text in double quotes, with '"', '\\', control characters, invalid UTF-8
// bytes and invisible separators escaped by backslashes.
std::string Quote(std::string_view text);

// The error's text, followed by the data its status error carries (the
// field errors of a refused configuration, for example) as JSON.
std::string ErrorText(const Error& err);

// "2006-01-02 15:04 MST".
std::string DisplayTime(const Time& t);

class Output {
 public:
  explicit Output(std::FILE* out = stdout) : out_(out) {}

  // The formatted message followed by "\n\r".
  template <typename... Args>
  void Message(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...) + "\n\r");
  }
  // The texts separated by one blank, then "\n".
  void Line(std::string_view a);
  void Line(std::string_view a, std::string_view b);
  // Text as it is.
  void Write(std::string_view text);

 private:
  std::FILE* out_;
};

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_OUTPUT_H_
