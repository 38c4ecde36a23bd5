// "rsi": the relative strength index, 0 to 100.
#include <string>

#include "02_util/indicators/oscillators.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

// Supplies the parts IndicatorTool needs for this kind: Make builds the indicator for a window
// length and can fail, and Calc applies it to the window's values.
struct RSISpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kRSI;
  using Object = indicators::RSI;
  Result<Object> Make(int64_t length) const { return indicators::NewRSI(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

// Constructed during static initialisation, it ties the kind's name to both decoders.
const Registration kRSIRegistration(std::string(kind::kRSI), &IndicatorTool<RSISpec>::Decode,
                                    &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
