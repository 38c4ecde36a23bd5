// The value view that validation rules inspect.
//
// A Value is a small, cheap-to-copy view of one C++ value and its kind: null,
// reference (pointers, smart pointers, optionals), bool, signed and unsigned
// integers, floating point, text, byte list, list, fixed array, map, time
// point (qv::Time), record (any other class: Decimal among them) and other
// (std::function). Scalars are copied into the view; everything else is
// referred to, so a view must not outlive the value it was made from.
//
// Every view carries the TypeInfo of the exact C++ type it came from. The
// type's identity tells apart values that compare equal as numbers or texts:
// all plain signed integers share one identity, as do all plain unsigned
// integers, all floating-point types and all plain text types (std::string,
// std::string_view, const char*), while enumerations, Duration and adapted
// named types each have their own. Duration is a signed integer of its own
// type (IsType<Duration>()), empty when zero and written as duration text.
//
// ToValue(x) makes the view of anything. A type can choose its own view by
// specialising ValueAdapter:
//
//   template <> struct qv::validation::ValueAdapter<Symbol> {
//     static Value View(const Symbol& s) { return Value::Text(s.text, TypeOf<Symbol>()); }
//   };
//
// A type validates itself when it has `qv::Error Validate() const` (and/or
// `qv::Error ValidateWithContext(const qv::Context&) const`); abstract
// classes with virtual ones qualify, and so do pointers to them.
//
// Any is an owned value (thresholds, In elements, error parameters): scalars
// are held inline, other values are copied once into shared storage; only
// pointers and Value views are borrowed.
//
// Thread safety: views and Any values are immutable and may be shared.
#ifndef QV_02_UTIL_VALIDATION_VALUE_H_
#define QV_02_UTIL_VALIDATION_VALUE_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "01_vocab/record/type_name.h"

namespace qv {
class Context;
}

namespace qv::validation {

enum class Kind : uint8_t {
  kNull,
  kReference,
  kBool,
  kInt,
  kUint,
  kFloat,
  kText,
  kBytes,
  kList,
  kArray,
  kMap,
  kTime,
  kRecord,
  kOther,
};

// The kind's name in messages ("string", "int", "struct", ...).
std::string_view KindName(Kind kind);

class Value;

// Visitor of map entries; returns false to stop.
using EntryFn = bool (*)(void* state, const Value& key, const Value& value);

// What is known of one C++ type. One constant instance per type (TypeOf<T>).
struct TypeInfo {
  std::string_view name;     // for messages
  const TypeInfo* identity;  // compared by In and map key checks
  Error (*validate)(const void* obj) = nullptr;
  Error (*validate_ctx)(const Context& ctx, const void* obj) = nullptr;
  Value (*deref)(const void* target) = nullptr;                      // references
  std::size_t (*size)(const void* obj) = nullptr;                    // lists, arrays, maps
  Value (*at)(const void* obj, std::size_t i) = nullptr;             // lists, arrays
  void (*each)(const void* obj, void* state, EntryFn fn) = nullptr;  // maps
  // Maps: the value under key; false when absent. key has the key type.
  bool (*find)(const void* obj, const Value& key, Value* out) = nullptr;
  const TypeInfo* key_type = nullptr;  // maps
  bool elems_validate = false;         // element (map value) type validates itself
  bool elems_validate_ctx = false;     // ... with a context
  bool (*equal)(const void* a, const void* b) = nullptr;  // records with ==
  std::string (*text)(const Value& v) = nullptr;          // own text form
};

class Value {
 public:
  // The null value (no value at all).
  constexpr Value() = default;

  static Value Bool(bool b);
  static Value Int(int64_t v, const TypeInfo* type = nullptr);
  static Value Uint(uint64_t v, const TypeInfo* type = nullptr);
  static Value Float(double v, const TypeInfo* type = nullptr);
  static Value Text(std::string_view s, const TypeInfo* type = nullptr);
  static Value Bytes(std::span<const uint8_t> b, const TypeInfo* type);
  // References (obj is the target, null for a null reference), lists,
  // arrays, maps, time points, records and others (obj null when null).
  static Value Object(Kind kind, const void* obj, const TypeInfo* type) {
    Value v;
    v.kind_ = kind;
    v.type_ = type;
    v.ptr_ = obj;
    return v;
  }

  Kind kind() const { return kind_; }
  // Null only for the null value.
  const TypeInfo* type() const { return type_; }
  template <class T>
  bool IsType() const;

  bool IsNull() const { return kind_ == Kind::kNull; }
  // A null reference or a null other (empty function).
  bool IsNullObject() const {
    return (kind_ == Kind::kReference || kind_ == Kind::kOther) && ptr_ == nullptr;
  }

  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsText() const { return {s_.p, s_.n}; }
  std::span<const uint8_t> AsBytes() const {
    return {reinterpret_cast<const uint8_t*>(s_.p), s_.n};
  }
  const void* object() const { return ptr_; }
  // The object when the value's type is exactly T, else null.
  template <class T>
  const T* As() const;

  // References: the target's view, or null for a null reference.
  Value Deref() const;
  // Lists, arrays, maps: the element count; texts and bytes: the byte count.
  std::size_t Size() const;
  // Lists and arrays: the element at i (i < Size()).
  Value At(std::size_t i) const { return type_->at(ptr_, i); }
  // Maps: calls f(key, value) for each entry until f returns false.
  template <class F>
  void ForEachEntry(F&& f) const;
  // Maps: the value under key. False when absent or of another key type.
  bool Find(const Value& key, Value* out) const;

 private:
  struct TextRef {
    const char* p;
    std::size_t n;
  };

  Kind kind_ = Kind::kNull;
  const TypeInfo* type_ = nullptr;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    TextRef s_;
    const void* ptr_ = nullptr;
  };
};

// Specialise to give a type its own view (see the file comment).
template <class T>
struct ValueAdapter {};

template <class T>
concept Validatable = requires(const T& t) {
  { t.Validate() } -> std::convertible_to<Error>;
};
template <class T>
concept ValidatableWithContext = requires(const T& t, const Context& ctx) {
  { t.ValidateWithContext(ctx) } -> std::convertible_to<Error>;
};

template <class T>
Value ToValue(const T& v);

template <class T>
const TypeInfo* TypeOf();

// ---- helpers over any value ----

// (the value, whether it is null): references are followed through any number
// of levels; null values, null references and null others are null.
std::pair<Value, bool> Indirect(const Value& v);
bool IsEmpty(const Value& v);

// The text of a text value or the bytes of a byte list, else the plain error
// "must be either a string or byte slice".
Result<std::string_view> EnsureString(const Value& v);
struct StringOrBytesResult {
  bool is_string = false;
  std::string_view str;
  bool is_bytes = false;
  std::span<const uint8_t> bytes;
};
StringOrBytesResult StringOrBytes(const Value& v);

// Bytes of a text; elements of a list, byte list, array or map; else the
// plain error "cannot get the length of <kind>".
Result<int64_t> LengthOfValue(const Value& v);
Result<int64_t> ToInt(const Value& v);
Result<uint64_t> ToUint(const Value& v);
Result<double> ToFloat(const Value& v);

// Same type identity and equal contents.
bool DeepEqual(const Value& a, const Value& b);
// The default text form: numbers in decimal, texts as they are, decimals as
// their digit text, durations as duration text, times in RFC 3339.
std::string ValueText(const Value& v);

// The plain error of EnsureString (compared by identity).
extern const Error ErrNotStringOrBytes;

// An owned value of any type.
class Any;
template <class T>
concept NotAny = !std::same_as<std::remove_cvref_t<T>, Any>;

class Any {
 public:
  Any() = default;
  template <NotAny T>
  Any(T&& v);  // NOLINT: implicit, values are written plainly: Min(1), In("a")

  // A view of a value that outlives this Any (nothing is copied).
  static Any Borrow(const Value& v) {
    Any a;
    a.view_ = v;
    return a;
  }

  const Value& view() const { return view_; }

 private:
  Value view_;
  std::shared_ptr<const void> keep_;
};

// ---- implementation details ----

namespace value_internal {

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, bool>)
    return "bool";
  else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                     std::same_as<T, const char*> || std::same_as<T, char*>)
    return "string";
  else if constexpr (std::same_as<T, Duration>)
    return "Duration";
  else if constexpr (std::same_as<T, Time>)
    return "Time";
  else if constexpr (std::is_integral_v<T> && !std::is_enum_v<T>) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1)
      return s ? "int8" : "uint8";
    else if constexpr (sizeof(T) == 2)
      return s ? "int16" : "uint16";
    else if constexpr (sizeof(T) == 4)
      return s ? "int32" : "uint32";
    else
      return s ? "int64" : "uint64";
  } else if constexpr (std::same_as<T, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else
    return record::PrettyName<T>();
}

template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

template <class T>
concept TextLike = std::same_as<T, std::string> || std::same_as<T, std::string_view>;

template <class T>
concept CharPointer = std::same_as<T, const char*> || std::same_as<T, char*>;

template <class T>
concept CharArray = std::is_array_v<T> && std::same_as < std::remove_cv_t<std::remove_extent_t<T>>,
char > ;

template <class T>
concept ByteVector =
    std::same_as<T, std::vector<uint8_t>> || std::same_as<T, std::vector<std::byte>>;

template <class T>
concept RefLike = !CharPointer<T> && record::Holder<T>::kIs;

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::sized_range<const T>;

template <class T>
concept ListLike = std::ranges::random_access_range<const T> && std::ranges::sized_range<const T> &&
                   !TextLike<T> &&
                   !MapLike<T>;

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::same_as<T, std::nullptr_t>)
    return Kind::kNull;
  else if constexpr (std::same_as<T, bool>)
    return Kind::kBool;
  else if constexpr (std::is_enum_v<T>)
    return std::is_signed_v<std::underlying_type_t<T>> ? Kind::kInt : Kind::kUint;
  else if constexpr (std::is_integral_v<T>)
    return std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
  else if constexpr (std::is_floating_point_v<T>)
    return Kind::kFloat;
  else if constexpr (std::same_as<T, Duration>)
    return Kind::kInt;
  else if constexpr (TextLike<T> || CharPointer<T> || CharArray<T>)
    return Kind::kText;
  else if constexpr (std::is_array_v<T>)
    return Kind::kArray;
  else if constexpr (RefLike<T>)
    return Kind::kReference;
  else if constexpr (std::same_as<T, Time>)
    return Kind::kTime;
  else if constexpr (ByteVector<T>)
    return Kind::kBytes;
  else if constexpr (MapLike<T>)
    return Kind::kMap;
  else if constexpr (IsStdArray<T>::value)
    return Kind::kArray;
  else if constexpr (ListLike<T>)
    return Kind::kList;
  else if constexpr (IsStdFunction<T>::value)
    return Kind::kOther;
  else
    return Kind::kRecord;
}

// The type a reference leads to.
template <class T, bool = record::Holder<T>::kIs>
struct Pointee {
  using type = void;
};
template <class T>
struct Pointee<T, true> {
  using type = std::remove_cv_t<typename record::Holder<T>::Target>;
};

// Whether values of T validate themselves, directly or through references.
template <class T>
constexpr bool ValidatesItself() {
  if constexpr (Validatable<T>)
    return true;
  else if constexpr (RefLike<T>)
    return ValidatesItself<typename Pointee<T>::type>();
  else
    return false;
}
template <class T>
constexpr bool ValidatesWithContext() {
  if constexpr (ValidatableWithContext<T>)
    return true;
  else if constexpr (RefLike<T>)
    return ValidatesWithContext<typename Pointee<T>::type>();
  else
    return false;
}

template <class T>
Error CallValidate(const void* obj) {
  return static_cast<const T*>(obj)->Validate();
}
template <class T>
Error CallValidateCtx(const Context& ctx, const void* obj) {
  return static_cast<const T*>(obj)->ValidateWithContext(ctx);
}
template <class T>
Value DerefTo(const void* target) {
  return ToValue(*static_cast<const T*>(target));
}
template <class T>
std::size_t SizeOf(const void* obj) {
  if constexpr (std::is_array_v<T>)
    return std::extent_v<T>;
  else
    return std::ranges::size(*static_cast<const T*>(obj));
}
template <class T>
Value ElementAt(const void* obj, std::size_t i) {
  const T& c = *static_cast<const T*>(obj);
  if constexpr (std::is_array_v<T>)
    return ToValue(c[i]);
  else
    return ToValue(*(std::ranges::begin(c) + i));
}
template <class T>
void EachEntry(const void* obj, void* state, EntryFn fn) {
  for (const auto& [k, v] : *static_cast<const T*>(obj)) {
    if (!fn(state, ToValue(k), ToValue(v))) return;
  }
}
template <class T>
bool FindEntry(const void* obj, const Value& key, Value* out);
template <class T>
bool EqualTo(const void* a, const void* b) {
  return *static_cast<const T*>(a) == *static_cast<const T*>(b);
}
template <class T>
std::string StringOf(const Value& v) {
  return static_cast<const T*>(v.object())->String();
}
std::string DurationText(const Value& v);

template <class T>
constexpr TypeInfo MakeTypeInfo();

// U named through T: the shared identities below are then looked up when
// MakeTypeInfo<T> is instantiated. Named directly, Clang would instantiate
// them while the template is still being defined, before MakeTypeInfo has
// a body.
template <class T, class U>
struct DependentOn {
  using type = U;
};
template <class T, class U>
using DependentOnT = typename DependentOn<T, U>::type;

template <class T>
inline constexpr TypeInfo kTypeInfo = MakeTypeInfo<T>();

template <class T>
constexpr TypeInfo MakeTypeInfo() {
  TypeInfo t{TypeName<T>(), nullptr};
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::kInt && !std::is_enum_v<T> && !std::same_as<T, Duration> &&
                !std::same_as<T, int64_t>) {
    t.identity = &kTypeInfo<DependentOnT<T, int64_t>>;
  } else if constexpr (k == Kind::kUint && !std::is_enum_v<T> && !std::same_as<T, uint64_t>) {
    t.identity = &kTypeInfo<DependentOnT<T, uint64_t>>;
  } else if constexpr (k == Kind::kFloat && !std::same_as<T, double>) {
    t.identity = &kTypeInfo<DependentOnT<T, double>>;
  } else if constexpr (k == Kind::kText && !std::same_as<T, std::string>) {
    t.identity = &kTypeInfo<DependentOnT<T, std::string>>;
  } else {
    t.identity = &kTypeInfo<T>;
  }
  if constexpr (Validatable<T>) t.validate = &CallValidate<T>;
  if constexpr (ValidatableWithContext<T>) t.validate_ctx = &CallValidateCtx<T>;
  if constexpr (std::same_as<T, Duration>) t.text = &DurationText;
  if constexpr (k == Kind::kReference) {
    t.deref = &DerefTo<typename Pointee<T>::type>;
  } else if constexpr (k == Kind::kList || k == Kind::kArray) {
    t.size = &SizeOf<T>;
    t.at = &ElementAt<T>;
    using E = std::remove_cvref_t<decltype(*std::ranges::begin(std::declval<const T&>()))>;
    t.elems_validate = ValidatesItself<E>();
    t.elems_validate_ctx = ValidatesWithContext<E>();
  } else if constexpr (k == Kind::kMap) {
    t.size = &SizeOf<T>;
    t.each = &EachEntry<T>;
    t.find = &FindEntry<T>;
    using K = std::remove_cv_t<typename T::key_type>;
    using M = std::remove_cv_t<typename T::mapped_type>;
    t.key_type = &kTypeInfo<K>;
    t.elems_validate = ValidatesItself<M>();
    t.elems_validate_ctx = ValidatesWithContext<M>();
  } else if constexpr (k == Kind::kRecord) {
    if constexpr (std::equality_comparable<T>) t.equal = &EqualTo<T>;
    if constexpr (requires(const T& x) {
                    { x.String() } -> std::convertible_to<std::string>;
                  }) {
      t.text = &StringOf<T>;
    }
  }
  return t;
}

// Converts a key view to the C++ key type K (exact identity only).
template <class K>
std::optional<K> KeyFrom(const Value& key) {
  if (key.type() == nullptr || key.type()->identity != kTypeInfo<K>.identity) return std::nullopt;
  if constexpr (std::same_as<K, std::string>) {
    return std::string(key.AsText());
  } else if constexpr (std::is_enum_v<K>) {
    if constexpr (std::is_signed_v<std::underlying_type_t<K>>)
      return static_cast<K>(key.AsInt());
    else
      return static_cast<K>(key.AsUint());
  } else if constexpr (std::is_integral_v<K> && !std::same_as<K, bool>) {
    if constexpr (std::is_signed_v<K>) {
      if (!std::in_range<K>(key.AsInt())) return std::nullopt;
      return static_cast<K>(key.AsInt());
    } else {
      if (!std::in_range<K>(key.AsUint())) return std::nullopt;
      return static_cast<K>(key.AsUint());
    }
  } else if constexpr (std::same_as<K, bool>) {
    return key.AsBool();
  } else {
    return std::nullopt;
  }
}

template <class T>
bool FindEntry(const void* obj, const Value& key, Value* out) {
  using K = std::remove_cv_t<typename T::key_type>;
  const T& m = *static_cast<const T*>(obj);
  if constexpr (std::same_as<K, std::string> || std::is_integral_v<K> || std::is_enum_v<K>) {
    std::optional<K> k = KeyFrom<K>(key);
    if (!k) return false;
    auto it = m.find(*k);
    if (it == m.end()) return false;
    *out = ToValue(it->second);
    return true;
  } else {
    for (const auto& [k, v] : m) {
      if (DeepEqual(ToValue(k), key)) {
        *out = ToValue(v);
        return true;
      }
    }
    return false;
  }
}

}  // namespace value_internal

template <class T>
const TypeInfo* TypeOf() {
  return &value_internal::kTypeInfo<std::remove_cv_t<T>>;
}

template <class T>
bool Value::IsType() const {
  return type_ == TypeOf<T>();
}

template <class T>
const T* Value::As() const {
  if (type_ != TypeOf<T>()) return nullptr;
  if (kind_ == Kind::kText || kind_ == Kind::kBytes || kind_ == Kind::kNull) return nullptr;
  if (kind_ == Kind::kBool || kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kFloat)
    return nullptr;
  return static_cast<const T*>(ptr_);
}

template <class F>
void Value::ForEachEntry(F&& f) const {
  if (kind_ != Kind::kMap) return;
  type_->each(ptr_, &f, [](void* state, const Value& k, const Value& v) -> bool {
    return (*static_cast<std::remove_reference_t<F>*>(state))(k, v);
  });
}

template <class T>
Value ToValue(const T& v) {
  using U = std::remove_cv_t<T>;
  using namespace value_internal;
  if constexpr (std::same_as<U, Value>) {
    return v;
  } else if constexpr (requires { ValueAdapter<U>::View(v); }) {
    return ValueAdapter<U>::View(v);
  } else {
    constexpr Kind k = KindOf<U>();
    const TypeInfo* t = &kTypeInfo<U>;
    if constexpr (k == Kind::kNull) {
      return Value();
    } else if constexpr (k == Kind::kBool) {
      return Value::Bool(v);
    } else if constexpr (std::same_as<U, Duration>) {
      return Value::Int(v.count(), t);
    } else if constexpr (k == Kind::kInt) {
      return Value::Int(static_cast<int64_t>(v), t);
    } else if constexpr (k == Kind::kUint) {
      return Value::Uint(static_cast<uint64_t>(v), t);
    } else if constexpr (k == Kind::kFloat) {
      return Value::Float(static_cast<double>(v), t);
    } else if constexpr (CharPointer<U>) {
      if (v == nullptr) return Value();
      return Value::Text(std::string_view(v), t);
    } else if constexpr (CharArray<U>) {
      // A literal: the text ends before the terminating zero.
      std::string_view s(v, std::extent_v<U>);
      if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
      return Value::Text(s, t);
    } else if constexpr (k == Kind::kText) {
      return Value::Text(std::string_view(v), t);
    } else if constexpr (k == Kind::kBytes) {
      return Value::Bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()}, t);
    } else if constexpr (k == Kind::kReference) {
      if constexpr (std::is_pointer_v<U>) {
        return Value::Object(k, static_cast<const void*>(v), t);
      } else {
        return Value::Object(k, static_cast<const void*>(record::Holder<U>::Get(v)), t);
      }
    } else if constexpr (k == Kind::kOther) {
      return Value::Object(k, v ? static_cast<const void*>(&v) : nullptr, t);
    } else {
      return Value::Object(k, static_cast<const void*>(&v), t);
    }
  }
}

template <NotAny T>
Any::Any(T&& v) {
  using U = std::decay_t<T>;
  using namespace value_internal;
  constexpr Kind k = KindOf<U>();
  if constexpr (std::same_as<U, Value>) {
    view_ = v;
  } else if constexpr (requires { ValueAdapter<U>::View(v); }) {
    auto held = std::make_shared<const U>(std::forward<T>(v));
    view_ = ToValue(*held);
    keep_ = std::move(held);
  } else if constexpr (k == Kind::kNull || k == Kind::kBool || k == Kind::kInt ||
                       k == Kind::kUint || k == Kind::kFloat || k == Kind::kReference) {
    // Scalars are held in the view itself; references (and views, above)
    // borrow their target, which must outlive this Any.
    view_ = ToValue(v);
  } else if constexpr (k == Kind::kText) {
    auto held = std::make_shared<const std::string>(ToValue(v).AsText());
    view_ = Value::Text(*held, &kTypeInfo<std::string>);
    keep_ = std::move(held);
  } else {
    auto held = std::make_shared<const U>(std::forward<T>(v));
    view_ = ToValue(*held);
    keep_ = std::move(held);
  }
}

}  // namespace qv::validation

#endif  // QV_02_UTIL_VALIDATION_VALUE_H_
