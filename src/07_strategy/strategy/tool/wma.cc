// "wma": the weighted moving average of the window (the newest weighs most).
#include <string>

#include "02_util/indicators/moving_average.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

struct WMASpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kWMA;
  using Object = indicators::WMA;
  Result<Object> Make(int64_t length) const { return indicators::NewWMA(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

const Registration kWMARegistration(std::string(kind::kWMA), &IndicatorTool<WMASpec>::Decode,
                                    &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
