// JSON form of Decimal for nlohmann-json (plain and ordered documents).
//
// A decimal is written as a JSON string of its canonical text ("1.5"). It is
// read from a JSON string (parsed like Decimal::Parse) or a JSON number:
// integers exactly, floating numbers through their shortest round-trip text
// (0.1 reads as 0.1), both within Parse's bounds.
//
// DecimalFromJSON never throws. The from_json hook that nlohmann's get<>()
// and conversions call reports failures the way nlohmann expects, by
// throwing its type_error (id 302); call it only where such an exception is
// caught.
#ifndef QV_01_VOCAB_BASE_DECIMAL_JSON_H_
#define QV_01_VOCAB_BASE_DECIMAL_JSON_H_

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/decimal.h"

namespace qv {

namespace decimal_internal {
inline const Error& ErrDecimalJSONType() {
  static const Error err = NewError("decimal must be a string or a number");
  return err;
}
}  // namespace decimal_internal

template <class BasicJsonType>
Result<Decimal> DecimalFromJSON(const BasicJsonType& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return Decimal::Parse(j.template get_ref<const typename BasicJsonType::string_t&>());
    case nlohmann::json::value_t::number_integer:
      return Decimal::FromInt(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = j.template get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Decimal::FromInt(static_cast<int64_t>(u));
      }
      return Decimal::Parse(std::to_string(u));
    }
    case nlohmann::json::value_t::number_float: {
      // Through the shortest text that reads back, within Parse's bounds.
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof(buf), j.template get<double>());
      return Decimal::Parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    default:
      return Fail(decimal_internal::ErrDecimalJSONType());
  }
}

template <class BasicJsonType>
void to_json(BasicJsonType& j, const Decimal& d) {
  j = d.String();
}

// Throws BasicJsonType::type_error on a value that is not a decimal.
template <class BasicJsonType>
void from_json(const BasicJsonType& j, Decimal& d) {
  Result<Decimal> r = DecimalFromJSON(j);
  if (!r) throw BasicJsonType::type_error::create(302, r.error().Text(), &j);
  d = *std::move(r);
}

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_DECIMAL_JSON_H_
