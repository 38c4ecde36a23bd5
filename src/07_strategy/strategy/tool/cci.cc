// "cci": the commodity channel index of the window, over a moving average
// of the chosen kind.
#include <string>
#include <vector>

#include "02_util/indicators/oscillators.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

namespace v = validation;

// Gives IndicatorTool the CCI's own parts. MA is the one parameter declared here, and it decides
// both the minimum length and the object that Make builds, so a new parameter needs adding to the
// read, write, rule and field-list members alike.
struct CCISpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kCCI;
  using Object = indicators::CCI;

  indicators::MAType MA{};

  static constexpr auto kFields = record::Fields(record::FieldDecl("MA", "ma", &CCISpec::MA));

  qv::Error ReadParams(const nlohmann::json& obj) { return tooljson::ReadMAType(obj, "ma", &MA); }
  qv::Error WriteParams(nlohmann::ordered_json& j) const {
    return tooljson::WriteMAType(j, "ma", MA);
  }
  void ParamRules(std::vector<v::FieldRuleSet>& fields) const {
    fields.push_back(v::Field(&MA, v::Required));
  }
  int64_t MinLength() const { return indicator_tool::MinLengthOf(MA); }
  Result<Object> Make(int64_t length) const { return indicators::NewCCI(MA, length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.Calc(values);
  }
};

// Constructed during static initialisation. Nothing in this file refers to it by name, so it takes
// effect simply by this object file being linked into the program.
const Registration kCCIRegistration(std::string(kind::kCCI), &IndicatorTool<CCISpec>::Decode,
                                    &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
