// Field declarations: records without reflection.
//
// C++ cannot list a record's fields at run time, so a record that generic
// code must walk (validation by field, form decoding, the TOML decoder, JSON
// helpers) declares its fields once, after its members:
//
//   struct Query {
//     uint64_t Limit = 0;
//     std::map<std::string, std::string> Filters;
//     static constexpr auto kFields = qv::record::Fields(
//         qv::record::FieldDecl("Limit", "limit", &Query::Limit).Form("limit"),
//         qv::record::FieldDecl("Filters", "filters", &Query::Filters).OmitEmpty());
//   };
//
// A declaration holds the declared name, the JSON key ("" for none, "-" for a
// field left out of the JSON form), optional form and TOML keys, a comment for
// documents that carry comments (TOML), flags and the accessor. The TOML text
// is the field's TOML tag: a key, optionally followed by options after commas
// ("fee,omitempty"; see 02_util/toml/encoder.h). Embedded records (a member or a base class whose
// fields count as the outer record's own, as in a flattened JSON form) are marked Embedded(), or
// declared with BaseDecl for a base class.
//
// Generic code walks the declarations with ForEachDecl (types only) or
// ForEachField (declaration and a reference to the field of one record); the
// visitor is a generic lambda, so every field arrives with its own C++ type.
//
// Thread safety: declarations are compile-time constants.
#ifndef QV_01_VOCAB_RECORD_RECORD_H_
#define QV_01_VOCAB_RECORD_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qv::record {

enum FieldFlags : uint8_t {
  kOmitEmpty = 1,  // left out of the JSON form when empty
  kEmbedded = 2,   // its fields count as the outer record's own
};

// Options shared by both kinds of declaration.
struct FieldOptions {
  std::string_view name;  // the declared name
  std::string_view json;  // JSON key; "" none of its own, "-" never written
  std::string_view form;  // form key; "" none
  std::string_view toml;  // TOML key; "" none of its own, "-" never read
  uint8_t flags = 0;
  std::string_view comment;  // written before the field in TOML documents

  constexpr bool HasJSONKey() const { return !json.empty() && json != "-"; }
  constexpr bool OmittedFromJSON() const { return json == "-"; }
  // The JSON key, or the declared name for a field without one.
  constexpr std::string_view KeyOrName() const { return HasJSONKey() ? json : name; }
  constexpr bool IsEmbedded() const { return (flags & kEmbedded) != 0; }
  constexpr bool IsOmitEmpty() const { return (flags & kOmitEmpty) != 0; }
};

// A member field of record R with type T.
template <class R, class T>
class FieldDecl : public FieldOptions {
 public:
  using Record = R;
  using Type = T;

  constexpr FieldDecl(std::string_view name, std::string_view json, T R::*member)
      : FieldOptions{name, json, {}, {}, 0, {}}, member_(member) {}

  constexpr FieldDecl Form(std::string_view key) const {
    FieldDecl d = *this;
    d.form = key;
    return d;
  }
  constexpr FieldDecl TOML(std::string_view key) const {
    FieldDecl d = *this;
    d.toml = key;
    return d;
  }
  constexpr FieldDecl Comment(std::string_view text) const {
    FieldDecl d = *this;
    d.comment = text;
    return d;
  }
  constexpr FieldDecl OmitEmpty() const {
    FieldDecl d = *this;
    d.flags |= kOmitEmpty;
    return d;
  }
  constexpr FieldDecl Embedded() const {
    FieldDecl d = *this;
    d.flags |= kEmbedded;
    return d;
  }

  constexpr T& Get(R& r) const { return r.*member_; }
  constexpr const T& Get(const R& r) const { return r.*member_; }
  constexpr T R::*member() const { return member_; }

 private:
  T R::*member_;
};

// A base class B of record R whose fields count as R's own.
template <class R, class B>
class BaseDecl : public FieldOptions {
 public:
  using Record = R;
  using Type = B;

  constexpr explicit BaseDecl(std::string_view name)
      : FieldOptions{name, {}, {}, {}, kEmbedded, {}} {}

  constexpr B& Get(R& r) const { return static_cast<B&>(r); }
  constexpr const B& Get(const R& r) const { return static_cast<const B&>(r); }
};

template <class... D>
constexpr std::tuple<D...> Fields(D... decls) {
  return std::tuple<D...>(decls...);
}

// A record that declares its fields.
template <class R>
concept Declared = requires {
  R::kFields;
};

template <class R>
constexpr const auto& FieldsOf() {
  return R::kFields;
}

template <class R>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;

// Calls f(decl) for every declaration of R, in declared order.
template <Declared R, class F>
constexpr void ForEachDecl(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, R::kFields);
}

// Calls f(decl, field) for every field of r, in declared order; field is a
// reference with r's constness.
template <class R, class F>
constexpr void ForEachField(R& r, F&& f) {
  static_assert(Declared<std::remove_const_t<R>>, "the record declares no kFields");
  std::apply([&](const auto&... d) { (f(d, d.Get(r)), ...); }, std::remove_const_t<R>::kFields);
}

// The same, last field first; f returns true to stop. Returns whether it
// stopped.
template <class R, class F>
constexpr bool ForEachFieldReverse(R& r, F&& f) {
  static_assert(Declared<std::remove_const_t<R>>, "the record declares no kFields");
  using Rec = std::remove_const_t<R>;
  constexpr std::size_t n = kFieldCount<Rec>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::get<n - 1 - I>(Rec::kFields), std::get<n - 1 - I>(Rec::kFields).Get(r)) || ...);
  }
  (std::make_index_sequence<n>{});
}

// Pointer-like holders of an embedded record: the record they hold, or null.
template <class T>
struct Holder {
  static constexpr bool kIs = false;
};
template <class T>
struct Holder<T*> {
  static constexpr bool kIs = true;
  using Target = T;
  static T* Get(T* p) { return p; }
};
template <class T>
struct Holder<std::shared_ptr<T>> {
  static constexpr bool kIs = true;
  using Target = T;
  static T* Get(const std::shared_ptr<T>& p) { return p.get(); }
};
template <class T, class D>
struct Holder<std::unique_ptr<T, D>> {
  static constexpr bool kIs = true;
  using Target = T;
  static T* Get(const std::unique_ptr<T, D>& p) { return p.get(); }
};
template <class T>
struct Holder<std::optional<T>> {
  static constexpr bool kIs = true;
  using Target = T;
  static const T* Get(const std::optional<T>& p) { return p ? &*p : nullptr; }
  static T* Get(std::optional<T>& p) { return p ? &*p : nullptr; }
};

}  // namespace qv::record

#endif  // QV_01_VOCAB_RECORD_RECORD_H_
