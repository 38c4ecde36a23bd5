// Shared helpers of the indicator tests.
#ifndef QV_02_UTIL_INDICATORS_FIXTURE_H_
#define QV_02_UTIL_INDICATORS_FIXTURE_H_

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/decimal.h"

namespace qv::indicators::fixture {

inline Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// Values from blank-separated text, oldest first.
inline std::vector<Decimal> Series(std::string_view text) {
  std::vector<Decimal> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(D(word));
  return out;
}

// 60 price-like values 100 + ((37 i) mod 23) / 4 + i / 10.
inline std::vector<Decimal> Prices() {
  std::vector<Decimal> out;
  for (int64_t i = 0; i < 60; ++i) {
    out.push_back(Decimal::FromInt(100) + Decimal::New((37 * i) % 23 * 25, -2) +
                  Decimal::New(i, -1));
  }
  return out;
}

}  // namespace qv::indicators::fixture

#endif  // QV_02_UTIL_INDICATORS_FIXTURE_H_
