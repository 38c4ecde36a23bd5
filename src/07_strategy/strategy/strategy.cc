#include "07_strategy/strategy/strategy.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "02_util/ctxutil/ctxutil.h"
#include "02_util/errutil/status_error.h"
#include "02_util/errutil/status_error_data.h"
#include "02_util/validation/validation.h"
#include "03_log/timeutil/duration_json.h"
#include "03_log/timeutil/duration_validation.h"
#include "07_strategy/strategy/bind_input.h"
#include "07_strategy/strategy/run_inputs.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::strategy {

namespace {

namespace jr = stratutil::jsonread;
namespace v = validation;

// "cannot be blank" for an empty interval (the validation library sees an
// interval as a record, which is never empty to it).
struct IntervalRequired {
  qv::Error Validate(const v::Value& value) const {
    const chartutil::Interval* interval = value.As<chartutil::Interval>();
    if (interval != nullptr && !interval->String().empty()) return {};
    return v::ErrRequired.ToError();
  }
};

// The live run's and the back-test's candle request before the tools size
// it: exactly the count asked, oldest first.
exchutil::CandleOptions CandleRequest(const asset::Symbol& symbol,
                                      const chartutil::Interval& interval, const Time& end) {
  exchutil::CandleOptions o;
  o.Symbol = symbol;
  o.Interval = interval;
  o.EndTime = end;
  o.Limit = 0;
  o.EnsureLimit = true;
  return o;
}

// L - 1 + N candles (N when no tool declared a need), saturated.
int64_t BackTestCount(int64_t need, uint64_t frames) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t extra = need > 0 ? static_cast<uint64_t>(need) - 1 : 0;
  if (frames > kMax - extra) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(extra + frames);
}

}  // namespace

Result<Strategy> Strategy::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jr::Invalid("strategy"));
  Strategy s;
  if (qv::Error err = jr::ReadMetadata(j, &s)) return Fail(err);
  // An empty text is the missing interval, as MarshalJSON writes it, so
  // that every written strategy reads back; Validate refuses it.
  if (const nlohmann::json* m = jr::Find(j, "candle_interval");
      m != nullptr && !(m->is_string() && m->get_ref<const std::string&>().empty())) {
    Result<chartutil::Interval> interval = chartutil::IntervalFromJSON(*m);
    if (!interval) return Fail(jr::AtKey(j, "candle_interval", interval.error()));
    s.candle_interval = *std::move(interval);
  }
  if (qv::Error err = jr::ReadDuration(j, "timeout", &s.Timeout)) return Fail(err);
  if (const nlohmann::json* m = jr::Find(j, "tools")) {
    if (qv::Error err = s.Tools.UnmarshalJSON(*m)) return Fail(jr::AtKey(j, "tools", err));
  }
  if (const nlohmann::json* m = jr::Find(j, "outcomes")) {
    if (qv::Error err = s.Outcomes.UnmarshalJSON(*m)) return Fail(jr::AtKey(j, "outcomes", err));
  }
  s.GenerateID();
  return s;
}

qv::Error Strategy::UnmarshalJSON(const nlohmann::json& j) {
  Result<Strategy> got = FromJSON(j);
  if (!got) return got.error();
  *this = *std::move(got);
  return {};
}

qv::Error Strategy::MarshalJSON(nlohmann::ordered_json& out) const {
  nlohmann::ordered_json tools;
  if (qv::Error err = Tools.MarshalJSON(tools)) return err;
  nlohmann::ordered_json outcomes;
  if (qv::Error err = Outcomes.MarshalJSON(outcomes)) return err;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  jr::WriteMetadata(j, *this);
  j["candle_interval"] = candle_interval;
  j["timeout"] = Timeout;
  j["tools"] = std::move(tools);
  j["outcomes"] = std::move(outcomes);
  out = std::move(j);
  return {};
}

qv::Error Strategy::Validate() const {
  return v::ValidateStruct(this, v::Field(&candle_interval, IntervalRequired{}),
                           v::Field(&Timeout, timeutil::DurationValidation(v::Min(int64_t{0}))),
                           v::Field(&Tools, v::Required), v::Field(&Outcomes, v::Required));
}

Result<stratutil::CleanUp> Strategy::Bind(const qv::Context& ctx, const asset::Symbol& symbol,
                                          std::shared_ptr<const scout::Accessor> accessor,
                                          std::shared_ptr<exchutil::StreamHolds> holds) const {
  auto in = std::make_shared<BindInput>(ctx, symbol, candle_interval, std::move(accessor),
                                        std::move(holds));
  qv::Error err = Tools.Bind(*in);
  if (!err) err = Outcomes.Bind(*in);
  if (err) {
    // Nobody will own a clean-up for a failed binding: release it now.
    if (qv::Error undo = in->DisposeWaste(ctx)) return Fail(errutil::Combine({err, undo}));
    return Fail(err);
  }
  // Every bound strategy holds its candle stream open.
  in->SubscribeCandle();
  return stratutil::CleanUp([in](const qv::Context& c) { return in->DisposeWaste(c); });
}

Report Strategy::Exec(const qv::Context& ctx, const Input& in) const {
  Report report;
  report.StartedAt = Now();
  auto [run_ctx, cancel] = ctxutil::WithCancel(ctx, Timeout);
  RunLive(run_ctx, in, report);
  cancel();
  report.CompletedAt = Now();
  return report;
}

void Strategy::RunLive(const qv::Context& ctx, const Input& in, Report& report) const {
  ToolInput tools_in(RunContext(ctx, in.Symbol), ID(), in, report.StartedAt,
                     CandleRequest(in.Symbol, candle_interval, Time()));
  Tools.PrepareExec(tools_in);
  // A failed fetch is no failure of the run: the tools that read candles
  // report it.
  (void)tools_in.Init();
  report.Exchange.Candles = tools_in.Fetched();
  tool::Tools::Verdict verdict = Tools.Exec(tools_in);
  report.Tools = std::move(verdict.reports);
  if (!verdict.permit) return;
  OutcomeInput outcomes_in(tools_in.Context(), in);
  report.Outcomes = Outcomes.Exec(outcomes_in);
}

Result<BackReport> Strategy::ExecHistorical(const qv::Context& ctx, const Input& in,
                                            const Time& end, uint64_t frames,
                                            const BacktestLimits& limits) const {
  BackReport report;
  report.StartedAt = Now();
  Error err;
  try {
    err = RunHistorical(ctx, in, end, frames, limits, report);
  } catch (...) {
    report.CompletedAt = Now();
    throw;
  }
  report.CompletedAt = Now();
  if (err) return Fail(err);
  return report;
}

Error Strategy::RunHistorical(const qv::Context& ctx, const Input& in, const Time& end,
                              uint64_t frames, const BacktestLimits& limits,
                              BackReport& report) const {
  ToolInput tools_in(RunContext(ctx, in.Symbol), ID(), in, end,
                     CandleRequest(in.Symbol, candle_interval, end));
  Tools.PrepareExec(tools_in);
  const int64_t need = tools_in.Request().Limit;
  const int64_t candles = BackTestCount(need, frames);
  if (static_cast<uint64_t>(candles) > limits.max_candles) {
    return errutil::NewWithData(400, {{"max_candles", limits.max_candles}},
                                "back-test needs too many candles");
  }
  tools_in.SetRequestLimit(candles);
  // Without the candles every frame would only repeat the fetch's error.
  if (Error err = tools_in.Init()) return err;
  report.Exchange.Candles = tools_in.Fetched();

  const CandleList& list = report.Exchange.Candles;
  const std::span<const chartutil::Candle> all =
      list ? std::span<const chartutil::Candle>(*list) : std::span<const chartutil::Candle>();
  const uint64_t window = need > 0 ? static_cast<uint64_t>(need) : 0;
  report.frames.reserve(static_cast<std::size_t>(std::min<uint64_t>(frames, all.size() + 1)));
  for (uint64_t i = 0; i < frames; ++i) {
    if (list) {
      // Windows end-aligned with the list: with exactly L - 1 + N candles,
      // frame i sees candles i to i + L - 1. A shorter list leaves the
      // oldest windows short (their tools find too few candles), never
      // reaching outside it.
      const uint64_t later = frames - 1 - i;
      const uint64_t stop = all.size() > later ? all.size() - later : 0;
      const uint64_t start = stop > window ? stop - window : 0;
      const std::span<const chartutil::Candle> w = all.subspan(start, stop - start);
      tools_in.SetFrame(w, window > 0 && !w.empty() ? w.back().OpenedAt : end);
    }
    report.frames.push_back(Tools.ExecHistorical(tools_in).reports);
    // Every frame runs the same tools: the first tells what all will hold.
    if (i == 0 && !report.frames[0].empty() &&
        report.frames[0].size() > limits.max_reports / frames) {
      report.frames.clear();
      return errutil::NewWithData(400, {{"max_reports", limits.max_reports}},
                                  "back-test has too many tool reports");
    }
  }
  return Error();
}

}  // namespace qv::strategy
