// Form values of a request and their decoding onto declared record fields.
//
// DecodeForm walks the record's field declarations (01_vocab/record) and sets
// every field that declares a form key from the form value of that key:
// texts as they are, booleans, integers and floats from their text, types
// with UnmarshalText from their text, lists from every value of the key, and
// the fields of embedded records as the record's own. A scalar takes the
// key's last value; empty values are skipped. Keys that match no field are
// ignored; a value that does not convert gives ErrInvalidFormData.
//
// Thread safety: pure functions of the request.
#ifndef QV_05_HTTP_HTTPSERVER_FORM_H_
#define QV_05_HTTP_HTTPSERVER_FORM_H_

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/record/record.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/header.h"
#include "05_http/httpserver/request.h"

namespace qv::httpserver {

// The URL query's values and, for a form-encoded body of a POST, PUT or
// PATCH request, the body's (first); ErrInvalidFormData when either does not
// parse.
Result<Values> FormValues(const Request& r);

// A plain unsigned decimal that fits 64 bits (no sign, no blanks).
bool ParseUnsigned(std::string_view text, uint64_t& out);
// An optionally signed decimal that fits 64 bits.
bool ParseSigned(std::string_view text, int64_t& out);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
bool ParseBool(std::string_view text, bool& out);
// A finite decimal floating-point number.
bool ParseFloat(std::string_view text, double& out);

namespace form_internal {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  t.UnmarshalText(s);
};

template <class T>
concept Convertible = std::same_as<T, std::string> || std::is_arithmetic_v<T> || TextUnmarshaler<T>;

template <Convertible T>
bool Convert(std::string_view text, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    out = std::string(text);
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    return ParseBool(text, out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t v = 0;
    if (!ParseUnsigned(text, v) || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    int64_t v = 0;
    if (!ParseSigned(text, v) || v < std::numeric_limits<T>::min() ||
        v > std::numeric_limits<T>::max()) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (!ParseFloat(text, v)) return false;
    out = static_cast<T>(v);
    return true;
  } else {
    if constexpr (std::same_as<decltype(out.UnmarshalText(text)), Error>) {
      return !out.UnmarshalText(text);
    } else {
      out.UnmarshalText(text);
      return true;
    }
  }
}

template <class F>
concept FormField = Convertible<F> ||(IsVector<F>::value&& Convertible<typename F::value_type>);

template <class R>
Error DecodeFields(const Values& form, R& target) {
  Error err;
  record::ForEachField(target, [&](const auto& decl, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (err) return;
    if constexpr (record::Declared<F>) {
      if (decl.IsEmbedded()) err = DecodeFields(form, field);
    } else if constexpr (!FormField<F>) {
      // No text conversion for this type: a form key on it is a fault of
      // the declaration, answered as unreadable form data.
      if (!decl.form.empty() && form.contains(decl.form)) err = ErrInvalidFormData;
    } else {
      if (decl.form.empty()) return;
      auto it = form.find(decl.form);
      if (it == form.end()) return;
      if constexpr (IsVector<F>::value) {
        F list;
        for (const std::string& v : it->second) {
          if (v.empty()) continue;
          typename F::value_type item{};
          if (!Convert(v, item)) {
            err = ErrInvalidFormData;
            return;
          }
          list.push_back(std::move(item));
        }
        field = std::move(list);
      } else {
        if (it->second.empty() || it->second.back().empty()) return;
        if (!Convert(std::string_view(it->second.back()), field)) err = ErrInvalidFormData;
      }
    }
  });
  return err;
}

}  // namespace form_internal

// Decodes form values onto target's declared form keys.
template <record::Declared R>
Error DecodeFormValues(const Values& form, R& target) {
  return form_internal::DecodeFields(form, target);
}

// Decodes the request's form values (FormValues) onto target.
template <record::Declared R>
Error DecodeForm(const Request& r, R& target) {
  auto form = FormValues(r);
  if (!form) return form.error();
  return DecodeFormValues(*form, target);
}

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_FORM_H_
