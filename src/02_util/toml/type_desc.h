// Run-time descriptions of C++ types for the typed TOML roads.
//
// The typed decoder and encoder are written once, over descriptions: for a
// type T, DescOf<T>() tells its kind, its full name, how to reach and make its
// parts (elements, members, pointed-to values, record fields) and whether it
// has a text form of its own. Records describe their fields through their
// declaration (01_vocab/record/record.h); everything else is recognised by type.
//
// How C++ types map to the codec's kinds (kind names as messages print them):
//
//   bool                                         bool
//   signed integers of 1, 2, 4, 8 bytes           int8, int16, int32, int64
//   unsigned integers of 1, 2, 4, 8 bytes         uint8, uint16, uint32, uint64
//   float, double                                 float32, float64
//   std::string                                   string
//   std::vector<E> (not std::vector<bool>)        slice
//   std::array<E, N>                              array
//   std::map<K, V> (keys must be std::string)     map
//   std::optional<E>, std::unique_ptr<E>,
//   std::shared_ptr<E> (E not const)              ptr
//   a record declaring kFields                    struct
//   qv::toml::Value                               interface (the "any" slot)
//   qv::Time                                      the time type
//   LocalDate, LocalTime, LocalDateTime           the local date and time types
//   NumberText                                    number text
//   anything else                                 unsupported (errors name the type)
//
// A type has a text form of its own when it has the members
//   std::string MarshalText() const       (or Result<std::string>)
//   Error UnmarshalText(std::string_view)
// or when TextCodec<T> is specialised with
//   static Result<std::string> Marshal(const T&);
//   static Error Unmarshal(std::string_view text, T* out);
// Either half may be given alone. qv::Decimal (its canonical text) and
// qv::Duration (duration text such as "1h30m") come with one.
//
// Thread safety: descriptions are immutable constants; the name tables the
// decoder builds on first use are made once per type, thread-safely.
#ifndef QV_02_UTIL_TOML_TYPE_DESC_H_
#define QV_02_UTIL_TOML_TYPE_DESC_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "01_vocab/record/type_name.h"
#include "02_util/toml/literals.h"
#include "02_util/toml/value.h"

namespace qv::toml {

// Specialise for a type that has a text form but whose members cannot be
// changed (see above).
template <class T>
struct TextCodec {};

template <>
struct TextCodec<Decimal> {
  static Result<std::string> Marshal(const Decimal& d) { return d.String(); }
  static Error Unmarshal(std::string_view text, Decimal* out) {
    auto d = Decimal::Parse(text);
    if (!d) return d.error();
    *out = *std::move(d);
    return {};
  }
};

template <>
struct TextCodec<Duration> {
  static Result<std::string> Marshal(const Duration& d) { return FormatDuration(d); }
  static Error Unmarshal(std::string_view text, Duration* out) {
    auto d = ParseDuration(text);
    if (!d) return d.error();
    *out = *d;
    return {};
  }
};

namespace typed {

enum class TypeKind : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  String,
  Slice,
  Array,
  Map,
  Struct,
  Ptr,
  Interface,
  Time,
  LocalDate,
  LocalTime,
  LocalDateTime,
  NumberText,
  Other,
};

struct TypeDesc;
struct NameTable;
using DescFn = const TypeDesc* (*)();

// One declared field of a record.
struct FieldDesc {
  std::string_view name;     // the declared name
  std::string_view tag;      // the TOML tag: key and options
  std::string_view comment;  // comment lines written before it
  bool embedded = false;
  DescFn type = nullptr;
  void* (*get)(void* record) = nullptr;
  const void* (*cget)(const void* record) = nullptr;
};

struct TypeDesc {
  TypeKind kind = TypeKind::Other;
  uint8_t size = 0;  // bytes of an integer or float
  size_t bytes = 0;  // sizeof the type
  std::string_view (*name)() = nullptr;

  // Own text form; either may be null.
  Result<std::string> (*marshalText)(const void* v) = nullptr;
  Error (*unmarshalText)(void* v, std::string_view text) = nullptr;
  // Emptiness of a value whose kind has no rule of its own (null: never).
  bool (*isZero)(const void* v) = nullptr;

  // Slice, Array, Map (the element), Ptr (the target).
  DescFn elem = nullptr;
  // Slice, Array and Map.
  size_t (*len)(const void* v) = nullptr;
  // Slice and Array.
  void* (*at)(void* v, size_t i) = nullptr;
  const void* (*cat)(const void* v, size_t i) = nullptr;
  // Slice: empties it (keeping room); appends a zero element.
  void (*clear)(void* v) = nullptr;
  void* (*append)(void* v) = nullptr;

  // Map. member is null when the keys are not std::string.
  DescFn key = nullptr;
  bool keysInByteOrder = false;
  // The member under key, made a zero value when absent (*created is then
  // set) or when reset.
  void* (*member)(void* m, std::string_view key, bool reset, bool* created) = nullptr;
  void (*forEach)(const void* m, void* ctx,
                  void (*fn)(void* ctx, std::string_view key, const void* v)) = nullptr;

  // Ptr: the target or null; the target, made when null; a zero target.
  const void* (*target)(const void* p) = nullptr;
  void* (*alloc)(void* p) = nullptr;
  const void* (*zero)() = nullptr;

  // Struct.
  const FieldDesc* fields = nullptr;
  size_t nfields = 0;
  const NameTable* (*names)() = nullptr;
};

// The kind's name as messages print it ("int8", "slice", "struct", ...); an
// unsupported type prints its type name.
std::string_view KindName(const TypeDesc* t);

template <class T>
const TypeDesc* DescOf();

// Builds the decoder's key-to-field table of a record (typed_decoder.cc).
const NameTable* BuildNameTable(const TypeDesc* record);

// ---- implementation details ----

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::bool_constant<!std::is_same_v<E, bool>> {};

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// Owning pointer-like holders whose target can be made.
template <class T>
struct IsOwner : std::false_type {};
template <class E>
struct IsOwner<std::optional<E>> : std::bool_constant<!std::is_const_v<E>> {};
template <class E>
struct IsOwner<std::unique_ptr<E>> : std::bool_constant<!std::is_const_v<E>> {};
template <class E>
struct IsOwner<std::shared_ptr<E>> : std::bool_constant<!std::is_const_v<E>> {};

template <class T>
concept MarshalsText = requires(const T& v) {
  { TextCodec<T>::Marshal(v) } -> std::convertible_to<Result<std::string>>;
}
|| requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<Result<std::string>>;
};

template <class T>
concept UnmarshalsText = requires(T* p, std::string_view s) {
  { TextCodec<T>::Unmarshal(s, p) } -> std::convertible_to<Error>;
}
|| requires(T* p, std::string_view s) {
  { p->UnmarshalText(s) } -> std::convertible_to<Error>;
};

template <class T>
Result<std::string> MarshalTextOf(const void* v) {
  const T& x = *static_cast<const T*>(v);
  if constexpr (requires { TextCodec<T>::Marshal(x); }) {
    return Result<std::string>(TextCodec<T>::Marshal(x));
  } else {
    return Result<std::string>(x.MarshalText());
  }
}

template <class T>
Error UnmarshalTextOf(void* v, std::string_view text) {
  T* x = static_cast<T*>(v);
  if constexpr (requires { TextCodec<T>::Unmarshal(text, x); }) {
    return TextCodec<T>::Unmarshal(text, x);
  } else {
    return x->UnmarshalText(text);
  }
}

template <class T>
bool IsZeroOf(const void* v) {
  const T& x = *static_cast<const T*>(v);
  if constexpr (requires {
                  { x.IsZero() } -> std::convertible_to<bool>;
                }) {
    return x.IsZero();
  } else {
    return x == T{};
  }
}

template <class T>
std::string MakeName();

template <class T>
std::string_view NameOf() {
  static const std::string name = MakeName<T>();
  return name;
}

template <class T>
std::string MakeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    constexpr const char* kSigned[] = {"", "int8", "int16", "", "int32", "", "", "", "int64"};
    constexpr const char* kUnsigned[] = {"", "uint8", "uint16", "", "uint32", "", "", "", "uint64"};
    return std::is_signed_v<T> ? kSigned[sizeof(T)] : kUnsigned[sizeof(T)];
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "qv::toml::Value";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "qv::Time";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "qv::Duration";
  } else if constexpr (IsVector<T>::value) {
    return "std::vector<" + std::string(NameOf<typename T::value_type>()) + ">";
  } else if constexpr (IsStdArray<T>::value) {
    return "std::array<" + std::string(NameOf<typename T::value_type>()) + ", " +
           std::to_string(std::tuple_size_v<T>) + ">";
  } else if constexpr (IsMap<T>::value) {
    return "std::map<" + std::string(NameOf<typename T::key_type>()) + ", " +
           std::string(NameOf<typename T::mapped_type>()) + ">";
  } else if constexpr (IsOwner<T>::value) {
    using E = typename record::Holder<T>::Target;
    std::string_view holder = record::PrettyName<T>();
    holder = holder.substr(0, holder.find('<'));
    return std::string(holder) + "<" + std::string(NameOf<E>()) + ">";
  } else {
    return std::string(record::PrettyName<T>());
  }
}

template <class V>
struct SliceOps {
  static size_t Len(const void* v) { return static_cast<const V*>(v)->size(); }
  static void* At(void* v, size_t i) { return &(*static_cast<V*>(v))[i]; }
  static const void* CAt(const void* v, size_t i) { return &(*static_cast<const V*>(v))[i]; }
  static void Clear(void* v) {
    V& x = *static_cast<V*>(v);
    x.clear();
    if (x.capacity() == 0) x.reserve(16);
  }
  static void* Append(void* v) { return &static_cast<V*>(v)->emplace_back(); }
};

template <class M>
struct MapOps {
  using V = typename M::mapped_type;
  static void* Member(void* m, std::string_view key, bool reset, bool* created) {
    M& x = *static_cast<M*>(m);
    auto it = [&] {
      if constexpr (requires { x.lower_bound(key); }) {
        return x.lower_bound(key);
      } else {
        return x.lower_bound(std::string(key));
      }
    }();
    *created = it == x.end() || it->first != key;
    if (*created) {
      it = x.emplace_hint(it, std::string(key), V{});
    } else if (reset) {
      it->second = V{};
    }
    return &it->second;
  }
  static void ForEach(const void* m, void* ctx,
                      void (*fn)(void* ctx, std::string_view key, const void* v)) {
    for (const auto& [k, v] : *static_cast<const M*>(m)) fn(ctx, k, &v);
  }
};

template <class P>
struct PtrOps {
  using E = typename record::Holder<P>::Target;
  static const void* Target(const void* p) {
    const P& x = *static_cast<const P*>(p);
    return x ? static_cast<const void*>(&*x) : nullptr;
  }
  static void* Alloc(void* p) {
    P& x = *static_cast<P*>(p);
    if (!x) {
      if constexpr (std::is_same_v<P, std::optional<E>>) {
        x.emplace();
      } else if constexpr (std::is_same_v<P, std::shared_ptr<E>>) {
        x = std::make_shared<E>();
      } else {
        x = std::make_unique<E>();
      }
    }
    return &*x;
  }
  static const void* Zero() {
    static const E zero{};
    return &zero;
  }
};

template <class R, std::size_t I>
void* FieldGet(void* r) {
  auto& f = std::get<I>(R::kFields).Get(*static_cast<R*>(r));
  static_assert(!std::is_const_v<std::remove_reference_t<decltype(f)>>,
                "a TOML record field cannot be const");
  return &f;
}

template <class R, std::size_t I>
const void* FieldCGet(const void* r) {
  return &std::get<I>(R::kFields).Get(*static_cast<const R*>(r));
}

template <class R, std::size_t I>
constexpr FieldDesc MakeField() {
  constexpr const auto& d = std::get<I>(R::kFields);
  using T = std::remove_cv_t<typename std::remove_cvref_t<decltype(d)>::Type>;
  return FieldDesc{d.name,     d.toml,          d.comment,       d.IsEmbedded(),
                   &DescOf<T>, &FieldGet<R, I>, &FieldCGet<R, I>};
}

template <class R>
constexpr auto MakeFields() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldDesc, sizeof...(I)>{MakeField<R, I>()...};
  }
  (std::make_index_sequence<record::kFieldCount<R>>{});
}

template <class R>
inline constexpr auto kFieldDescs = MakeFields<R>();

template <class R>
const NameTable* NamesOf() {
  static const NameTable* const table = BuildNameTable(DescOf<R>());
  return table;
}

template <class T>
constexpr TypeDesc MakeDesc() {
  TypeDesc d;
  d.name = &NameOf<T>;
  d.bytes = sizeof(T);
  if constexpr (MarshalsText<T>) d.marshalText = &MarshalTextOf<T>;
  if constexpr (UnmarshalsText<T>) d.unmarshalText = &UnmarshalTextOf<T>;
  if constexpr (std::is_same_v<T, Value>) {
    d.kind = TypeKind::Interface;
  } else if constexpr (std::is_same_v<T, bool>) {
    d.kind = TypeKind::Bool;
  } else if constexpr (std::is_integral_v<T>) {
    d.kind = std::is_signed_v<T> ? TypeKind::Int : TypeKind::Uint;
    d.size = sizeof(T);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    d.kind = TypeKind::Float;
    d.size = sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = TypeKind::String;
  } else if constexpr (std::is_same_v<T, Time>) {
    d.kind = TypeKind::Time;
    d.isZero = &IsZeroOf<T>;
  } else if constexpr (std::is_same_v<T, LocalDate>) {
    d.kind = TypeKind::LocalDate;
    d.isZero = &IsZeroOf<T>;
  } else if constexpr (std::is_same_v<T, LocalTime>) {
    d.kind = TypeKind::LocalTime;
    d.isZero = &IsZeroOf<T>;
  } else if constexpr (std::is_same_v<T, LocalDateTime>) {
    d.kind = TypeKind::LocalDateTime;
    d.isZero = &IsZeroOf<T>;
  } else if constexpr (std::is_same_v<T, NumberText>) {
    d.kind = TypeKind::NumberText;
  } else if constexpr (IsVector<T>::value) {
    d.kind = TypeKind::Slice;
    d.elem = &DescOf<typename T::value_type>;
    d.len = &SliceOps<T>::Len;
    d.at = &SliceOps<T>::At;
    d.cat = &SliceOps<T>::CAt;
    d.clear = &SliceOps<T>::Clear;
    d.append = &SliceOps<T>::Append;
  } else if constexpr (IsStdArray<T>::value) {
    d.kind = TypeKind::Array;
    d.elem = &DescOf<typename T::value_type>;
    d.len = &SliceOps<T>::Len;
    d.at = &SliceOps<T>::At;
    d.cat = &SliceOps<T>::CAt;
  } else if constexpr (IsMap<T>::value) {
    d.kind = TypeKind::Map;
    d.len = &SliceOps<T>::Len;
    d.elem = &DescOf<typename T::mapped_type>;
    d.key = &DescOf<typename T::key_type>;
    if constexpr (std::is_same_v<typename T::key_type, std::string>) {
      d.keysInByteOrder = std::is_same_v<typename T::key_compare, std::less<std::string>> ||
                          std::is_same_v<typename T::key_compare, std::less<>>;
      d.member = &MapOps<T>::Member;
      d.forEach = &MapOps<T>::ForEach;
    }
  } else if constexpr (IsOwner<T>::value) {
    d.kind = TypeKind::Ptr;
    d.elem = &DescOf<typename record::Holder<T>::Target>;
    d.target = &PtrOps<T>::Target;
    d.alloc = &PtrOps<T>::Alloc;
    d.zero = &PtrOps<T>::Zero;
  } else if constexpr (record::Declared<T>) {
    d.kind = TypeKind::Struct;
    d.fields = kFieldDescs<T>.data();
    d.nfields = kFieldDescs<T>.size();
    d.names = &NamesOf<T>;
  } else if constexpr (MarshalsText<T> || UnmarshalsText<T>) {
    if constexpr (requires(const T& x) { x.IsZero(); } ||
                  (std::equality_comparable<T> && std::default_initializable<T>)) {
      d.isZero = &IsZeroOf<T>;
    }
  }
  return d;
}

template <class T>
inline constexpr TypeDesc kDesc = MakeDesc<T>();

template <class T>
const TypeDesc* DescOf() {
  return &kDesc<std::remove_cv_t<T>>;
}

}  // namespace typed
}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_TYPE_DESC_H_
