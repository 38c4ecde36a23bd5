// The generic value that documents decode into and encode from.
//
// A Value is one of: nothing (an absent value), a table (text keys in byte
// order), an array, a text, a signed 64-bit integer, a 64-bit float, a
// boolean, an offset date-time (qv::Time, keeping its zone offset), a local
// date-time, a local date, a local time, or a number kept as its literal
// text (NumberText, which only the encoder takes: it writes the number as a
// TOML integer or float).
//
// Thread safety: a plain value type.
#ifndef QV_02_UTIL_TOML_VALUE_H_
#define QV_02_UTIL_TOML_VALUE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "01_vocab/base/time.h"
#include "02_util/toml/literals.h"

namespace qv::toml {

// A number as written, for instance by a JSON reader that keeps number text.
struct NumberText {
  std::string text;
  friend bool operator==(const NumberText&, const NumberText&) = default;
};

class Value {
 public:
  using Table = std::map<std::string, Value, std::less<>>;
  using Array = std::vector<Value>;
  using Variant = std::variant<std::monostate, Table, Array, std::string, int64_t, double, bool,
                               Time, LocalDateTime, LocalDate, LocalTime, NumberText>;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Nested tables and arrays are taken apart one level at a time, so that
  // destroying a deep value costs heap, not stack.
  ~Value() {
    if (HasMembers()) DestroyMembers();
  }

  Value(Table v) : v_(std::move(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(Time v) : v_(v) {}
  Value(LocalDateTime v) : v_(v) {}
  Value(LocalDate v) : v_(v) {}
  Value(LocalTime v) : v_(v) {}
  Value(NumberText v) : v_(std::move(v)) {}

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  T* GetIf() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }
  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }

  // The kind's name as messages print it: "nothing", "table", "array",
  // "string", "integer", "float", "boolean", "datetime", "datetime-local",
  // "date-local", "time-local", "number".
  std::string_view KindName() const;

  // Deep values are compared member by member from a list, not by
  // recursion.
  friend bool operator==(const Value& a, const Value& b);

 private:
  bool HasMembers() const {
    if (const auto* t = std::get_if<Table>(&v_)) return !t->empty();
    if (const auto* a = std::get_if<Array>(&v_)) return !a->empty();
    return false;
  }
  void DestroyMembers() noexcept;

  Variant v_;
};

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_VALUE_H_
