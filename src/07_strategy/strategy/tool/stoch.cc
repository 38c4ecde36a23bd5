// "stoch": where the newest value of the field lies between the window's lowest and highest, 0 to
// 100.
#include <string>

#include "02_util/indicators/oscillators.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

struct StochSpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kStoch;
  using Object = indicators::Stoch;
  Result<Object> Make(int64_t length) const { return indicators::NewStoch(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

const Registration kStochRegistration(std::string(kind::kStoch), &IndicatorTool<StochSpec>::Decode,
                                      &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
