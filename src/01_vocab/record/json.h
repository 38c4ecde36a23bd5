// The JSON form of a declared record, written from its declarations.
//
// WriteJSONFields adds to a JSON object the fields of r that have a JSON key
// of their own, in declared order, each in its own JSON form (nlohmann's
// to_json for its type). A field declared OmitEmpty is left out when it is
// empty: an empty text or container, a null holder, or a value equal to its
// type's default. Embedded records add their fields in their place. Records
// whose JSON form is not plain (keywords written through their own checks,
// nested nodes, a set written as an object) write it by hand instead. A
// declared record that is not embedded becomes a nested object; a holder
// (pointer, optional) of an embedded record adds its fields when it holds
// one. A record written this way has only fields with a JSON form.
//
//   out["type"] = "curfew";
//   record::WriteJSONFields(out, curfew);  // "time_zone" (unless empty), "schedules"
//
// Include from .cc files: the JSON type's header must be complete.
//
// Thread safety: pure functions.
#ifndef QV_01_VOCAB_RECORD_JSON_H_
#define QV_01_VOCAB_RECORD_JSON_H_

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include "01_vocab/record/record.h"

namespace qv::record {

namespace json_internal {

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (Holder<T>::kIs) {
    return Holder<T>::Get(v) == nullptr;
  } else if constexpr (std::default_initializable<T> && std::equality_comparable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T>
inline constexpr bool kHoldsDeclared = [] {
  if constexpr (Holder<T>::kIs) {
    return Declared<std::remove_cv_t<typename Holder<T>::Target>>;
  } else {
    return false;
  }
}();

}  // namespace json_internal

template <class Json, Declared R>
void WriteJSONFields(Json& out, const R& r) {
  ForEachField(r, [&](const auto& decl, const auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (Declared<T>) {
      if (decl.IsEmbedded()) {
        WriteJSONFields(out, field);
      } else if (decl.HasJSONKey()) {
        // A record of its own: an object of its declared fields.
        Json nested = Json::object();
        WriteJSONFields(nested, field);
        out[std::string(decl.json)] = std::move(nested);
      }
    } else if constexpr (json_internal::kHoldsDeclared<T>) {
      if (!decl.IsEmbedded()) return;
      if (const auto* p = Holder<T>::Get(field)) WriteJSONFields(out, *p);
    } else {
      if (!decl.HasJSONKey()) return;
      if (decl.IsOmitEmpty() && json_internal::IsEmpty(field)) return;
      out[std::string(decl.json)] = field;
    }
  });
}

}  // namespace qv::record

#endif  // QV_01_VOCAB_RECORD_JSON_H_
