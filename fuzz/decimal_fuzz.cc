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

// Parse's bounds keep every parsed value small; results of arithmetic may
// go beyond them, and then their text must be refused rather than read.
void CheckText(const Decimal& d) {
  std::string text = d.String();
  auto again = Decimal::Parse(text);
  if (!d.WithinParseBounds()) {
    if (again) qv::fuzz::Fail("text beyond the bounds was read", text);
    return;
  }
  if (!again || *again != d || again->String() != text) {
    qv::fuzz::Fail("canonical text does not read back", text);
  }
  if (again->Hash() != d.Hash()) qv::fuzz::Fail("equal decimals hash differently", text);
}

void CheckBounds(const Decimal& d, std::string_view text) {
  const int64_t lead = d.Exponent() + d.NumDigits() - 1;
  if (d.NumDigits() > Decimal::kMaxSignificantDigits ||
      (!d.IsZero() && (lead < Decimal::kMinMagnitude || lead >= Decimal::kMaxMagnitude)) ||
      d.Exponent() < Decimal::kMinParseExponent || d.Exponent() > Decimal::kMaxMagnitude) {
    qv::fuzz::Fail("parsed a value beyond the bounds", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int32_t places = static_cast<int8_t>(data[0]);
  std::vector<std::string_view> parts = qv::fuzz::Split(qv::fuzz::AsText(data + 1, size - 1), 2);

  auto a = Decimal::Parse(parts[0]);
  auto j = nlohmann::json::parse(parts[0], nullptr, false);
  if (!j.is_discarded()) {
    auto from_json = qv::DecimalFromJSON(j);
    if (from_json) CheckBounds(*from_json, parts[0]);
  }
  if (!a) return 0;
  CheckBounds(*a, parts[0]);
  CheckText(*a);
  (void)a->StringFixed(places);
  (void)a->ToDouble();
  (void)a->ToInt64();
  Decimal rounded[] = {a->Round(places), a->RoundFloor(places), a->RoundCeil(places),
                       a->Truncate(places)};
  for (const Decimal& r : rounded) CheckText(r);
  if (rounded[1] > *a || rounded[2] < *a) qv::fuzz::Fail("floor or ceiling on the wrong side");

  auto b = Decimal::Parse(parts[1]);
  if (!b) return 0;
  CheckBounds(*b, parts[1]);
  CheckText(*b);
  if ((*a + *b) - *b != *a) qv::fuzz::Fail("a + b - b differs from a");
  if (*a * Decimal::FromInt(1) != *a) qv::fuzz::Fail("a * 1 differs from a");
  if ((*a * *b).Sign() != a->Sign() * b->Sign()) qv::fuzz::Fail("the product's sign is wrong");
  if (a->Cmp(*b) != -b->Cmp(*a)) qv::fuzz::Fail("comparison is not antisymmetric");
  auto q = a->DivRound(*b, places < 0 ? 16 : places % 40);
  if (b->IsZero() == q.has_value()) qv::fuzz::Fail("division by zero decided wrongly");
  if (q) CheckText(*q);
  // Percent change, as strategies compute it each cycle.
  if (!b->IsZero()) (void)((*a - *b) * Decimal::FromInt(100)).Div(*b);
  (void)a->Hash();
  return 0;
}
