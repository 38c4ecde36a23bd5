// The C++ name of a type, for the messages of code that walks records
// generically ("cannot decode into qv::Order"). The name comes from the
// compiler's own signature text, so it needs no registration and costs
// nothing at run time. The text is GCC's spelling whichever compiler built
// the program (the sanitizer builds use Clang), so messages do not depend on
// the build.
//
// Thread safety: compile-time constants.
#ifndef QV_01_VOCAB_RECORD_TYPE_NAME_H_
#define QV_01_VOCAB_RECORD_TYPE_NAME_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace qv::record {

namespace type_name_internal {
// GCC writes T relative to the namespace of the function, so the function
// stands in a namespace that holds no type: every name comes out whole.
template <class T>
constexpr std::string_view Signature() {
  return __PRETTY_FUNCTION__;
}

template <class T>
constexpr std::string_view Raw() {
  std::string_view p = Signature<T>();
  std::size_t s = p.find("T = ") + 4;
  std::size_t e = p.find_first_of(";]", s);
  return p.substr(s, e - s);
}

// Clang's spelling turned into GCC's: "(anonymous namespace)" is
// "{anonymous}", std::basic_string is in its inline namespace, closing
// brackets stand apart ("> >"), and the default arguments of the standard
// containers (allocators, comparators, character traits) are left out.
// Writes into out when given; the length of the result either way.
constexpr std::size_t Normalize(std::string_view in, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (out) out[n] = c;
      ++n;
    }
  };
#if defined(__clang__)
  constexpr std::string_view kRenames[][2] = {
      {"(anonymous namespace)", "{anonymous}"},
      {"std::basic_string<", "std::__cxx11::basic_string<"}};
  constexpr std::string_view kDefaults[] = {", std::allocator<", ", std::less<",
                                            ", std::char_traits<"};
  std::size_t i = 0;
  while (i < in.size()) {
    std::string_view rest = in.substr(i);
    bool done = false;
    for (const auto& [from, to] : kRenames) {
      if (!rest.starts_with(from)) continue;
      put(to);
      i += from.size();
      done = true;
      break;
    }
    for (std::string_view d : kDefaults) {
      if (done || !rest.starts_with(d)) continue;
      // Past the argument's closing bracket.
      std::size_t j = i + d.size();
      for (int depth = 1; j < in.size() && depth > 0; ++j) {
        if (in[j] == '<') ++depth;
        if (in[j] == '>') --depth;
      }
      i = j;
      done = true;
    }
    if (done) continue;
    // The next ">" is read on its own, so that it may close another pair.
    put(rest.starts_with(">>") ? "> " : rest.substr(0, 1));
    ++i;
  }
#else
  put(in);
#endif
  return n;
}

template <class T>
struct Name {
  static constexpr std::size_t kSize = Normalize(Raw<T>(), nullptr);
  static constexpr std::array<char, kSize + 1> kText = [] {
    std::array<char, kSize + 1> a{};
    Normalize(Raw<T>(), a.data());
    return a;
  }();
};
}  // namespace type_name_internal

// The fully qualified name of T as GCC spells it, e.g. "int", "qv::Order",
// "std::vector<int>".
template <class T>
constexpr std::string_view PrettyName() {
  using N = type_name_internal::Name<T>;
  return std::string_view(N::kText.data(), N::kSize);
}

}  // namespace qv::record

#endif  // QV_01_VOCAB_RECORD_TYPE_NAME_H_
