// The C++ name of a type, for the messages of code that walks records
// generically ("cannot decode into qv::Order"). The name comes from the
// compiler's own signature text, so it needs no registration and costs
// nothing at run time.
//
// Thread safety: compile-time constants.
#ifndef QV_01_VOCAB_RECORD_TYPE_NAME_H_
#define QV_01_VOCAB_RECORD_TYPE_NAME_H_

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
}  // namespace type_name_internal

// The fully qualified name of T as GCC spells it, e.g. "int", "qv::Order",
// "std::vector<int>".
template <class T>
constexpr std::string_view PrettyName() {
  std::string_view p = type_name_internal::Signature<T>();
  std::size_t s = p.find("T = ") + 4;
  std::size_t e = p.find_first_of(";]", s);
  return p.substr(s, e - s);
}

}  // namespace qv::record

#endif  // QV_01_VOCAB_RECORD_TYPE_NAME_H_
