// "dema": the double exponential moving average.
#include <string>

#include "02_util/indicators/moving_average.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

// NoParams gives a least length of 1 and an unchanged Scale, so the average is compared and
// reported as Calc returns it.
struct DEMASpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kDEMA;
  using Object = indicators::DEMA;
  // A refused length comes back as an error, which the tool keeps for Validate instead of failing
  // to decode.
  Result<Object> Make(int64_t length) const { return indicators::NewDEMA(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

const Registration kDEMARegistration(std::string(kind::kDEMA), &IndicatorTool<DEMASpec>::Decode,
                                     &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
