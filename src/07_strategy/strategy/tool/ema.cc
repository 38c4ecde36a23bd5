// "ema": the exponential moving average, seeded with the mean of the oldest length values.
#include <string>

#include "02_util/indicators/moving_average.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

struct EMASpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kEMA;
  using Object = indicators::EMA;
  Result<Object> Make(int64_t length) const { return indicators::NewEMA(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

const Registration kEMARegistration(std::string(kind::kEMA), &IndicatorTool<EMASpec>::Decode,
                                    &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
