// "stoch-rsi": the stochastic of the relative strength index.
#include <string>

#include "02_util/indicators/oscillators.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

struct StochRSISpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kStochRSI;
  using Object = indicators::StochRSI;
  Result<Object> Make(int64_t length) const { return indicators::NewStochRSI(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
  // The library gives a fraction from 0 to 1, while the kind's targets (like
  // those of "rsi" and "stoch") range from 0 to 100: the tool works in per
  // cent, so a target of 80 means the upper fifth, and the value it reports
  // and publishes is on the same scale as its condition.
  Decimal Scale(Decimal fraction) const { return fraction * Decimal::FromInt(100); }
};

const Registration kStochRSIRegistration(std::string(kind::kStochRSI),
                                         &IndicatorTool<StochRSISpec>::Decode, &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
