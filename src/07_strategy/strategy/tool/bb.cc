// "bb": one value of the Bollinger bands of the window (upper band, lower
// band or band width).
#include <string>
#include <vector>

#include "02_util/indicators/bands.h"
#include "02_util/mathutil/cmp_decimal.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tool {
namespace {

namespace v = validation;

// The settings play two roles. MA and StdDev shape the indicator and go to Make, while Band only
// tells Calc which value to return, so two tools that differ only in Band compute with equal
// indicators.
struct BBSpec : indicator_tool::NoParams {
  static constexpr std::string_view kKind = kind::kBB;
  using Object = indicators::BB;

  indicators::MAType MA{};
  ::qv::indicators::Band Band{};
  Decimal StdDev{};

  static constexpr auto kFields = record::Fields(
      record::FieldDecl("MA", "ma", &BBSpec::MA), record::FieldDecl("Band", "band", &BBSpec::Band),
      record::FieldDecl("StdDev", "std_dev", &BBSpec::StdDev));

  // Reads in a fixed order and returns the first error, so the later settings then keep their
  // defaults.
  qv::Error ReadParams(const nlohmann::json& obj) {
    if (qv::Error err = tooljson::ReadMAType(obj, "ma", &MA)) return err;
    if (qv::Error err = tooljson::ReadBand(obj, "band", &Band)) return err;
    return stratutil::jsonread::ReadDecimal(obj, "std_dev", &StdDev);
  }
  qv::Error WriteParams(nlohmann::ordered_json& j) const {
    if (qv::Error err = tooljson::WriteMAType(j, "ma", MA)) return err;
    if (qv::Error err = tooljson::WriteBand(j, "band", Band)) return err;
    // Written as text, not as a JSON number, to keep the decimal exact.
    j["std_dev"] = StdDev.String();
    return {};
  }
  void ParamRules(std::vector<v::FieldRuleSet>& fields) const {
    fields.push_back(v::Field(&MA, v::Required));
    fields.push_back(v::Field(&Band, v::Required));
    // Decimal() is zero and the bound is exclusive: 0 and -1 are refused, 0.5 passes. CmpDecimal
    // gives Min the ordering it needs for decimals.
    fields.push_back(v::Field(&StdDev, v::Required,
                              v::Min(Decimal()).Exclusive().CmpFunc(&mathutil::CmpDecimal)));
  }
  // The shortest usable window depends on the moving average type, so the answer has meaning only
  // once MA is set.
  int64_t MinLength() const { return indicator_tool::MinLengthOf(MA); }
  Result<Object> Make(int64_t length) const { return indicators::NewBB(MA, StdDev, length); }
  Result<Decimal> Calc(const Object& o, std::span<const Decimal> values) const {
    return o.CalcBand(values, Band);
  }
};

// Naming Decode here instantiates the shared tool for BBSpec, and the object registers it during
// static initialization.
const Registration kBBRegistration(std::string(kind::kBB), &IndicatorTool<BBSpec>::Decode,
                                   &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
