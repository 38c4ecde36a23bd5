// "hma": the Hull moving average of the window.
#include <string>

#include "02_util/indicators/moving_average.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

struct HMASpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kHMA;
  // A length of 1 has no half-length average; the library refuses it, and
  // so does validation, with the bound the user can act on.
  int64_t MinLength() const { return indicator_tool::MinLengthOf(indicators::MAType::kHull); }
  using Object = indicators::HMA;
  Result<Object> Make(int64_t length) const { return indicators::NewHMA(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

const Registration kHMARegistration(std::string(kind::kHMA), &IndicatorTool<HMASpec>::Decode,
                                    &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
