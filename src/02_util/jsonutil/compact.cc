#include "02_util/jsonutil/compact.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/jsonutil/parse.h"

namespace qv::jsonutil {

namespace {

struct Frame {
  bool object = false;
  // Reached by following the path's keys from the root.
  bool on_path = false;
  // The object's keys as written; with the writer's escapes fixed, equal
  // keys are equal texts.
  std::vector<std::string_view> keys;
};

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

bool Continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// A string at text[i] == '"' as the writer writes it; i ends past the quote.
bool ScanString(std::string_view text, std::size_t& i) {
  const std::size_t n = text.size();
  ++i;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= n) return false;
      const char e = text[i + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      // The writer uses \u only for the control characters without a short
      // escape, as \u00xx in lower case.
      if (e != 'u' || i + 6 > n || text[i + 2] != '0' || text[i + 3] != '0') return false;
      if (!IsLowerHex(text[i + 4]) || !IsLowerHex(text[i + 5])) return false;
      const int v = HexValue(text[i + 4]) * 16 + HexValue(text[i + 5]);
      if (v >= 0x20 || v == 0x08 || v == 0x09 || v == 0x0A || v == 0x0C || v == 0x0D) return false;
      i += 6;
      continue;
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Well-formed UTF-8 only: the parser refuses anything else.
    auto at = [&](std::size_t k) -> unsigned char {
      return i + k < n ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = Continuation(at(1)) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      len = (at(1) >= lo && at(1) <= hi && Continuation(at(2))) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      len = (at(1) >= lo && at(1) <= hi && Continuation(at(2)) && Continuation(at(3))) ? 4 : 0;
    }
    if (len == 0) return false;
    i += len;
  }
  return false;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A number at text[i] as the writer writes the value the parser reads.
bool ScanNumber(std::string_view text, std::size_t& i) {
  const std::size_t n = text.size();
  const std::size_t start = i;
  if (text[i] == '-') ++i;
  if (i >= n || !Digit(text[i])) return false;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && Digit(text[i])) ++i;
  }
  bool integer = true;
  if (i < n && text[i] == '.') {
    integer = false;
    ++i;
    if (i >= n || !Digit(text[i])) return false;
    while (i < n && Digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !Digit(text[i])) return false;
    while (i < n && Digit(text[i])) ++i;
  }
  const std::string_view num = text.substr(start, i - start);
  const char* first = num.data();
  const char* last = num.data() + num.size();
  if (integer) {
    // "-0" is read as 0; a value out of the 64-bit ranges is read as a
    // floating-point number.
    if (num == "-0") return false;
    if (num[0] == '-') {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      return ec == std::errc() && p == last;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(first, last, v);
    return ec == std::errc() && p == last;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || p != last) return false;
  return nlohmann::ordered_json(v).dump() == num;
}

bool ScanLiteral(std::string_view text, std::size_t& i, std::string_view word) {
  if (text.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

bool UniqueKeys(std::vector<std::string_view>& keys) {
  if (keys.size() < 2) return true;
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

bool IsCompactDump(std::string_view text, std::span<const std::string_view> path, TextSpan* at) {
  if (at != nullptr) *at = TextSpan{};
  const std::size_t n = text.size();
  // Frames are kept once made so their key lists keep their storage.
  std::vector<Frame> frames;
  std::size_t depth = 0;
  std::size_t i = 0;
  // The next value is reached by the path: it continues it or is its end.
  bool next_on_path = !path.empty();
  bool next_is_target = false;
  std::size_t target_depth = 0;
  std::size_t target_begin = 0;
  bool target_open = false;

  for (;;) {
    // One value at text[i].
    if (i >= n) return false;
    const char c = text[i];
    const bool on_path = next_on_path && !next_is_target;
    if (next_is_target) {
      target_open = true;
      target_depth = depth;
      target_begin = i;
    }
    next_on_path = false;
    next_is_target = false;
    bool opened = false;
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return false;
      if (frames.size() == depth) frames.emplace_back();
      Frame& f = frames[depth++];
      f.object = c == '{';
      f.on_path = on_path && f.object;
      f.keys.clear();
      ++i;
      const char close = f.object ? '}' : ']';
      if (i < n && text[i] == close) {
        ++i;
        --depth;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      if (!ScanString(text, i)) return false;
    } else if (c == '-' || Digit(c)) {
      if (!ScanNumber(text, i)) return false;
    } else if (c == 't') {
      if (!ScanLiteral(text, i, "true")) return false;
    } else if (c == 'f') {
      if (!ScanLiteral(text, i, "false")) return false;
    } else if (c == 'n') {
      if (!ScanLiteral(text, i, "null")) return false;
    } else {
      return false;
    }

    // Past the value: close what ends here, then find where the next
    // value starts.
    bool more = opened;
    while (!more) {
      if (target_open && depth == target_depth) {
        target_open = false;
        if (at != nullptr) *at = TextSpan{target_begin, i - target_begin, true};
      }
      if (depth == 0) return i == n;
      Frame& f = frames[depth - 1];
      if (i >= n) return false;
      if (text[i] == ',') {
        ++i;
        more = true;
      } else if (text[i] == (f.object ? '}' : ']')) {
        ++i;
        if (f.object && !UniqueKeys(f.keys)) return false;
        --depth;
      } else {
        return false;
      }
    }
    Frame& f = frames[depth - 1];
    if (f.object) {
      if (i >= n || text[i] != '"') return false;
      const std::size_t key_begin = i;
      if (!ScanString(text, i)) return false;
      const std::string_view key = text.substr(key_begin + 1, i - key_begin - 2);
      f.keys.push_back(key);
      if (i >= n || text[i] != ':') return false;
      ++i;
      const std::size_t level = depth - 1;
      if (f.on_path && level < path.size() && key == path[level]) {
        next_on_path = true;
        next_is_target = level + 1 == path.size();
      }
    }
  }
}

}  // namespace qv::jsonutil
