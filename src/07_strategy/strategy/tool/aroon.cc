// "aroon": the Aroon up or down value of the window, 0 to 100.
#include <string>
#include <vector>

#include "02_util/indicators/oscillators.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

namespace v = validation;

// The trend is the one setting this kind adds to the shared indicator tool. It does not shape the
// indicator, which Make builds from the length alone; Calc uses it to choose which value to take.
struct AroonSpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kAroon;
  using Object = indicators::Aroon;

  ::qv::indicators::Trend Trend{};

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Trend", "trend", &AroonSpec::Trend));

  qv::Error ReadParams(const nlohmann::json& obj) {
    return tooljson::ReadTrend(obj, "trend", &Trend);
  }
  qv::Error WriteParams(nlohmann::ordered_json& j) const {
    return tooljson::WriteTrend(j, "trend", Trend);
  }
  // The trend starts at its zero value, and Required is there to catch one that was never set.
  void ParamRules(std::vector<v::FieldRuleSet>& fields) const {
    fields.push_back(v::Field(&Trend, v::Required));
  }
  Result<Object> Make(int64_t length) const { return indicators::NewAroon(length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.CalcTrend(values, Trend);
  }
};

// Constructed during static initialization, which is how both decoders are tied to the kind
// without an explicit call in this namespace.
const Registration kAroonRegistration(std::string(kind::kAroon), &IndicatorTool<AroonSpec>::Decode,
                                      &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
