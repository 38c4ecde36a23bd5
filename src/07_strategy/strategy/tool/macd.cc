// "macd": the difference of two moving averages, each of its own kind,
// candle field, length and offset, compared with a constant.
//
// JSON: "type", "context_id", "description", "ma1", "ma2", "condition";
// each average {"type", "field", "length", "offset"}. Each average reads
// its own window: the Count() candles that end its offset before the
// newest; the windows may overlap. PrepareExec declares the larger of the
// two needs.
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "02_util/indicators/errors.h"
#include "02_util/indicators/moving_average.h"
#include "02_util/mathutil/mathutil.h"
#include "02_util/validation/validation.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/condition.h"
#include "07_strategy/strategy/tool/indicator_tool.h"
#include "07_strategy/strategy/tool/kind_support.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool_json.h"
#include "07_strategy/strategy/tool/value_report.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;
namespace v = validation;

// One of the two averages.
struct MovingAverage {
  // Members start at their zero values, so an average that the JSON leaves out is still well
  // defined, and Check can then refuse it by its Required rules.
  indicators::MAType Type{};
  chartutil::CandleField Field{};
  int64_t Length = 0;
  int64_t Offset = 0;

  // The keys here are spelled again in Read and Write, and a renamed key has to change in all
  // three.
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Type", "type", &MovingAverage::Type),
                     record::FieldDecl("Field", "field", &MovingAverage::Field),
                     record::FieldDecl("Length", "length", &MovingAverage::Length),
                     record::FieldDecl("Offset", "offset", &MovingAverage::Offset));

  // Stops at the first member that cannot be read and leaves the earlier ones set. Ranges are not
  // looked at here; that is left to Check, so a length of -3 is read without complaint.
  qv::Error Read(const nlohmann::json& obj) {
    if (qv::Error err = tooljson::ReadMAType(obj, "type", &Type)) return err;
    if (qv::Error err = jr::ReadCandleField(obj, "field", &Field)) return err;
    if (qv::Error err = jr::ReadInt64(obj, "length", &Length)) return err;
    return jr::ReadInt64(obj, "offset", &Offset);
  }

  // Builds into a local object and moves it to out only at the end, so a type or field that cannot
  // be written leaves out as it was.
  qv::Error Write(nlohmann::ordered_json& out) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (qv::Error err = tooljson::WriteMAType(j, "type", Type)) return err;
    if (qv::Error err = tooljson::WriteCandleField(j, "field", Field)) return err;
    j["length"] = Length;
    j["offset"] = Offset;
    out = std::move(j);
    return {};
  }

  // The record's own rules; build_err is what the library said of it.
  qv::Error Check(const qv::Error& build_err) const {
    // The lower bound of the length depends on the type, and LibraryLength adds what the library
    // said when the average was built. Offset has no Required rule because 0, the newest candle,
    // is a normal value.
    return v::ValidateStruct(
        this, v::Field(&Type, v::Required), v::Field(&Field, v::Required),
        v::Field(&Length, v::Required, v::Min(indicator_tool::MinLengthOf(Type)),
                 indicator_tool::LibraryLength(build_err)),
        v::Field(&Offset, v::Min(int64_t{0})));
  }
};

// An average as the library made it, or what it refused.
struct BuiltAverage {
  // Build sets exactly one of the two: a null ma comes with the library's error.
  std::shared_ptr<const indicators::MA> ma;
  qv::Error err;

  // An average that was refused counts as 0 candles, so CandleCount works on a tool that would not
  // pass validation.
  int64_t Count() const { return ma == nullptr ? 0 : ma->Count(); }
};

class MACD final : public Tool,
                   public stratutil::InternalID,
                   public stratutil::ContextConfig,
                   public stratutil::Metadata {
 public:
  MovingAverage MA1;
  MovingAverage MA2;
  ::qv::tool::Condition Condition;

  static constexpr auto kFields = record::Fields(
      record::FieldDecl("MA1", "ma1", &MACD::MA1), record::FieldDecl("MA2", "ma2", &MACD::MA2),
      record::FieldDecl("Condition", "condition", &MACD::Condition));

  // Both averages must be read before they are built, since Build uses their type and length. A
  // build failure does not fail the decoding: it is kept in built1_ or built2_ for Validate to
  // report under the right key.
  static Result<ToolPtr> Decode(const nlohmann::json& obj) {
    auto t = std::make_shared<MACD>();
    if (!obj.is_object()) return Fail(jr::Invalid("tool"));
    if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
    if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
    if (qv::Error err = ReadAverage(obj, "ma1", &t->MA1)) return Fail(err);
    if (qv::Error err = ReadAverage(obj, "ma2", &t->MA2)) return Fail(err);
    if (qv::Error err = tooljson::ReadCondition(obj, "condition", &t->Condition)) return Fail(err);
    t->built1_ = Build(t->MA1);
    t->built2_ = Build(t->MA2);
    t->GenerateID();
    return ToolPtr(std::move(t));
  }

  qv::Error Bind(stratutil::BindInput& in) const override {
    in.SubscribeCandle();
    return Condition.Bind(in);
  }

  void PrepareExec(InputState& state) const override {
    Condition.PrepareExec(state);
    // Run asks for the same CandleCount(), so what is declared and what is fetched cannot drift
    // apart.
    state.SetCandleCount(CandleCount());
  }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kMACD, *this, in, [&]() { return Run(in); });
  }

  // A replayed frame takes the same path as a live run, with the average windows and the condition
  // both read from the given input.
  ReportPtr ExecHistorical(Input& in) const override { return Exec(in); }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = kind::kMACD;
    jr::WriteContextConfig(j, *this);
    jr::WriteMetadata(j, *this);
    // j["ma1"] first inserts an empty member and then lets Write fill it. ordered_json keeps
    // insertion order, so these statements also fix the order of the keys.
    if (qv::Error err = MA1.Write(j["ma1"])) return err;
    if (qv::Error err = MA2.Write(j["ma2"])) return err;
    if (qv::Error err = tooljson::WriteCondition(j, "condition", Condition)) return err;
    out = std::move(j);
    return {};
  }

  // The condition, and each average's own failures under "ma1" or "ma2".
  qv::Error Validate() const override {
    // The errors are worked out first and captured by value. The By rules ignore the value they
    // are given and just return them, which places each under its own key.
    const qv::Error e1 = MA1.Check(built1_.err);
    const qv::Error e2 = MA2.Check(built2_.err);
    return v::ValidateStruct(this, v::Field(&MA1, v::By([e1](const v::Value&) { return e1; })),
                             v::Field(&MA2, v::By([e2](const v::Value&) { return e2; })),
                             v::Field(&Condition, ConditionRule(support::LimitsOf(kind::kMACD))));
  }

 private:
  static qv::Error ReadAverage(const nlohmann::json& obj, std::string_view key,
                               MovingAverage* out) {
    const nlohmann::json* m = jr::Find(obj, key);
    // A missing average is no error here. It keeps its zero values and fails in Validate instead.
    if (m == nullptr) return {};
    if (!m->is_object()) return jr::AtKey(obj, key, jr::Invalid(key));
    return jr::AtKey(obj, key, out->Read(*m));
  }

  static BuiltAverage Build(const MovingAverage& a) {
    Result<std::shared_ptr<const indicators::MA>> ma = indicators::NewMA(a.Type, a.Length);
    if (!ma) return BuiltAverage{nullptr, ma.error()};
    return BuiltAverage{*std::move(ma), {}};
  }

  // For example, an average of 12 candles at offset 0 needs 12 and one of 26 at offset 5 needs 31,
  // so the tool asks for 31.
  int64_t CandleCount() const {
    return std::max(support::CountPlus(MA1.Offset, built1_.Count()),
                    support::CountPlus(MA2.Offset, built2_.Count()));
  }

  // Window counts back from the newest candle, so the average with the smaller need can take the
  // larger span as it is. Of 31 candles, 26 at offset 5 are indexes 0 to 25, and 12 at offset 0
  // are indexes 19 to 30.
  static Result<Decimal> Average(std::span<const chartutil::Candle> candles, const MovingAverage& a,
                                 const BuiltAverage& built) {
    if (built.ma == nullptr) return Fail(built.err ? built.err : indicators::ErrInvalidIndicator);
    auto window = support::Window(candles, built.Count(), a.Offset);
    if (!window) return Fail(window.error());
    // The values sit in the thread's shared buffer, so Calc has to use them before the second
    // average fills it again.
    return built.ma->Calc(support::FieldValues(*window, a.Field));
  }

  Result<ReportPtr> Run(Input& in) const {
    auto candles = in.Candles(CandleCount());
    if (!candles) return Fail(candles.error());
    Result<Decimal> first = Average(*candles, MA1, built1_);
    if (!first) return Fail(first.error());
    Result<Decimal> second = Average(*candles, MA2, built2_);
    if (!second) return Fail(second.error());
    // The sign matters to the condition: the result is negative while ma1 is below ma2.
    const Decimal value = *first - *second;
    Result<ConditionReport> cond = Condition.Eval(in, value);
    if (!cond) return Fail(cond.error());
    // The condition was evaluated on the plain difference; only the reported value goes through
    // RecreateDecimal.
    return std::make_shared<ValueReport>(kind::kMACD, *std::move(cond),
                                         mathutil::RecreateDecimal(value));
  }

  // Built once in Decode from MA1 and MA2. Changing the type or length of those later would not
  // rebuild them.
  BuiltAverage built1_;
  BuiltAverage built2_;
};

// The constructor runs during static initialization and ties the keyword to the two decoders, one
// for the tool and one for its report. The class itself is local to this file.
const Registration kMACDRegistration(std::string(kind::kMACD), &MACD::Decode, &DecodeValueReport);

}  // namespace
}  // namespace qv::tool
