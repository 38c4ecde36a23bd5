// Decimal text and JSON: a parsed decimal prints as text that parses to the
// same value, and the exact operations keep their identities.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/decimal_json.h"
#include "fuzz/fuzz_support.h"

namespace {

using qv::Decimal;

// Text is as long as a value's digits and exponent, and the conversions of
// large coefficients take time quadratic in it (0.1 s at 50000 digits in an
// optimised build): larger values are only parsed, as the bignum paths are
// all reached well below this.
bool Workable(const Decimal& d) {
  return d.NumDigits() + std::abs(static_cast<int64_t>(d.Exponent())) <= 5000;
}

void CheckText(const Decimal& d) {
  std::string text = d.String();
  auto again = Decimal::Parse(text);
  if (!again || *again != d || again->String() != text) {
    qv::fuzz::Fail("canonical text does not read back", text);
  }
  if (again->Hash() != d.Hash()) qv::fuzz::Fail("equal decimals hash differently", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int32_t places = static_cast<int8_t>(data[0]);
  std::vector<std::string_view> parts = qv::fuzz::Split(qv::fuzz::AsText(data + 1, size - 1), 2);

  auto a = Decimal::Parse(parts[0]);
  auto j = nlohmann::json::parse(parts[0], nullptr, false);
  if (!j.is_discarded()) (void)qv::DecimalFromJSON(j);
  if (!a || !Workable(*a)) return 0;
  CheckText(*a);
  (void)a->StringFixed(places);
  (void)a->ToDouble();
  (void)a->ToInt64();
  Decimal rounded[] = {a->Round(places), a->RoundFloor(places), a->RoundCeil(places),
                       a->Truncate(places)};
  for (const Decimal& r : rounded) CheckText(r);
  if (rounded[1] > *a || rounded[2] < *a) qv::fuzz::Fail("floor or ceiling on the wrong side");

  auto b = Decimal::Parse(parts[1]);
  if (!b || !Workable(*b)) return 0;
  CheckText(*b);
  if ((*a + *b) - *b != *a) qv::fuzz::Fail("a + b - b differs from a");
  if (*a * Decimal::FromInt(1) != *a) qv::fuzz::Fail("a * 1 differs from a");
  if ((*a * *b).Sign() != a->Sign() * b->Sign()) qv::fuzz::Fail("the product's sign is wrong");
  if (a->Cmp(*b) != -b->Cmp(*a)) qv::fuzz::Fail("comparison is not antisymmetric");
  auto q = a->DivRound(*b, places < 0 ? 16 : places % 40);
  if (b->IsZero() == q.has_value()) qv::fuzz::Fail("division by zero decided wrongly");
  if (q) CheckText(*q);
  return 0;
}
