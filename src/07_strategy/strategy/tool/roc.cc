// "roc": the rate of change in per cent from the window's oldest to its newest value.
#include <string>

#include "02_util/indicators/oscillators.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

struct ROCSpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kROC;
  using Object = indicators::ROC;
  Result<Object> Make(int64_t length) const { return indicators::NewROC(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

const Registration kROCRegistration(std::string(kind::kROC), &IndicatorTool<ROCSpec>::Decode,
                                    &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
