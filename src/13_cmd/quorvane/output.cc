/*
 * Turns names, errors and times into terminal text and writes it to the stream. Quote walks its
 * input one code point at a time: DecodeRune validates the bytes and Invisible picks out the
 * characters that must be shown as escapes. Output passes finished text through Write, which
 * flushes each time.
 */
#include "13_cmd/quorvane/output.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::quorvane {
namespace {

// The code point starting at text[i] and its length; length 0 for a byte
// that does not start a valid sequence.
std::pair<uint32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i) {
  // The cast matters where char is signed: 0xC3 would otherwise widen to a negative number and
  // spoil the mask tests and shifts.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {0, 0};
  }
  if (i + n > text.size()) return {0, 0};
  // Each continuation byte adds six bits: for C3 A9 the lead gives 0x03, and (0x03 << 6) | 0x29 is
  // 0xE9, the letter é.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 AF would
  // decode to 0x2F, which is below 0x80 and has a one-byte form.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Code points that print as nothing or move the text around.
bool Invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = DecodeRune(text, i);
    // Only the offending byte is escaped and skipped, so decoding resumes at the very next one and
    // a valid character after it survives.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (Invisible(cp)) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ErrorText(const Error& err) {
  std::string text = err.Text();
  // The pointer and the JSON value are both checked first, so an error without data yields its
  // plain text.
  if (const auto* s = err.As<errutil::StatusError>(); s && s->data() && !s->data()->empty()) {
    text += " " + s->data()->dump();
  }
  return text;
}

std::string DisplayTime(const Time& t) {
  CivilTime c = t.Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute,
                     t.ZoneAbbrev());
}

void Output::Line(std::string_view a) { Write(std::string(a) + "\n"); }

void Output::Line(std::string_view a, std::string_view b) { Write(fmt::format("{} {}\n", a, b)); }

void Output::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  // Flushed at each call so that the text appears at once, even when the stream is a buffered
  // pipe.
  std::fflush(out_);
}

}  // namespace qv::quorvane
