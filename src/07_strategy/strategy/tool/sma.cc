// "sma": the simple moving average of the window.
#include <string>

#include "02_util/indicators/moving_average.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

// Supplies the parts IndicatorTool needs for this kind: Make builds the average for a window
// length and can fail, and Calc applies it to the window's values.
struct SMASpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kSMA;
  using Object = indicators::SMA;
  Result<Object> Make(int64_t length) const { return indicators::NewSMA(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

// Constructed during static initialisation, it ties the kind's name to both decoders.
const Registration kSMARegistration(std::string(kind::kSMA), &IndicatorTool<SMASpec>::Decode,
                                    &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
