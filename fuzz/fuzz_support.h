// Helpers shared by the fuzz targets.
//
// A target reports a broken property with Fail, which prints what went
// wrong and aborts, so that libFuzzer keeps the input. Inputs that hold
// several parts split them at the byte 0x1F (ASCII unit separator), so that
// seeds stay readable text.
#ifndef QV_FUZZ_FUZZ_SUPPORT_H_
#define QV_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

inline constexpr char kSeparator = '\x1f';

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input's parts, at least n of them (missing ones are empty).
inline std::vector<std::string_view> Split(std::string_view input, size_t n) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos || parts.size() + 1 == n) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  parts.push_back(input);
  while (parts.size() < n) parts.emplace_back();
  return parts;
}

}  // namespace qv::fuzz

#endif  // QV_FUZZ_FUZZ_SUPPORT_H_
