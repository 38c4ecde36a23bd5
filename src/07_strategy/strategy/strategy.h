// A strategy: one named recipe of an engine configuration. It holds a
// candle interval, an optional time limit, an ordered list of tools (the
// conditions and readers that decide) and an ordered list of outcomes (the
// actions taken when every tool permits).
//
//   Result<Strategy> s = Strategy::FromJSON(j);        // fresh id
//   if (qv::Error err = s->Validate()) ...             // field errors by key
//   Result<stratutil::CleanUp> undo = s->Bind(ctx, symbol, scout, broker);
//   Report r = s->Exec(symbol_ctx, NewInput(symbol, exchange, scout, http, cache));
//   Result<BackReport> b = s->ExecHistorical(request_ctx, input, end, frames);
//   (*undo)(ctx);                                      // on deactivation
//
// JSON: {"description" (left out when empty), "candle_interval", "timeout",
// "tools", "outcomes"}, keys matched exactly first, then without regard to
// letter case; unknown keys are ignored; tools and outcomes are chosen by
// their "type". The id is never written: every decode gives a new one, so
// per-node state kept under ids (the tool-data cache, Telegram matchers)
// never carries over to a re-decoded strategy. The strategy's name is the
// key the configuration holds it under, not part of the record.
//
// A live run (Exec) derives its context from the given one with the
// strategy's time limit (none when zero), starts a fresh context-data tree
// holding "symbol", lets every tool declare its candle need, fetches that
// many candles of the strategy's interval once (at least one), runs every
// tool, and runs the outcomes only when all tools permitted. It never fails
// as a whole: failures are the nodes' error reports, a cancelled or expired
// context shows as "interrupted" reports (Report::IsInterrupted). The run's
// context is cancelled before Exec returns, which ends any request a node
// left running.
//
// A back-test (ExecHistorical) fetches, in one request ending at the end
// time, L - 1 + N candles (N without a declared need L), and runs the
// tools' back-test operation once per frame over windows of L candles that
// are views of that one list, the newest window ending with the newest
// candle; a frame's execution time is the opening time of its window's
// newest candle (the end time when the window is empty). A failed fetch
// ends the back-test with the fetch's error. Context data and the tool-data cache carry over from
// frame to frame. No time limit of the strategy applies and outcomes never run.
//
// Thread safety: a Strategy is read-only after decoding. Bind, Exec and
// ExecHistorical may run at once for any number of symbols; all state of a
// run lives in the inputs made for it.
#ifndef QV_07_STRATEGY_STRATEGY_STRATEGY_H_
#define QV_07_STRATEGY_STRATEGY_STRATEGY_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/holds.h"
#include "07_strategy/scout/hub.h"
#include "07_strategy/strategy/input.h"
#include "07_strategy/strategy/outcome/outcomes.h"
#include "07_strategy/strategy/report.h"
#include "07_strategy/strategy/stratutil/bind_input.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/tool/tools.h"

namespace qv::strategy {

// The strategy's settings.
struct Options : stratutil::Metadata {
  chartutil::Interval candle_interval{};  // "candle_interval"
  Duration Timeout{};                     // "timeout"; zero: no limit of its own

  static constexpr auto kFields = record::Fields(
      record::BaseDecl<Options, stratutil::Metadata>("Metadata"),
      record::FieldDecl("CandleInterval", "candle_interval", &Options::candle_interval),
      record::FieldDecl("Timeout", "timeout", &Options::Timeout));
};

// What one back-test may take; past a bound it ends with a status error
// 400 before the work: more candles than max_candles (frames plus what the
// tools look back) before the fetch, with {"max_candles": n}; more tool
// reports in all than max_reports (those of the first frame times the
// frames) after the first frame, with {"max_reports": n}.
struct BacktestLimits {
  uint64_t max_candles = UINT64_MAX;
  uint64_t max_reports = UINT64_MAX;
};

class Strategy : public stratutil::InternalID, public Options {
 public:
  ::qv::tool::Tools Tools;
  ::qv::outcome::Outcomes Outcomes;

  static constexpr auto kFields =
      record::Fields(record::BaseDecl<Strategy, Options>("Options"),
                     record::FieldDecl("Tools", "tools", &Strategy::Tools),
                     record::FieldDecl("Outcomes", "outcomes", &Strategy::Outcomes));

  // Decodes the JSON object and gives it a fresh id. 400 "invalid strategy"
  // for anything but an object, 400 "invalid description" or the interval
  // and duration parsers' errors for bad members, and a tool's or outcome's
  // decoding error as it is.
  static Result<Strategy> FromJSON(const nlohmann::json& j);
  // As FromJSON into this strategy; on failure it is left as it was.
  qv::Error UnmarshalJSON(const nlohmann::json& j);
  // The JSON object; fails when a node cannot be written.
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const;

  // Field errors by JSON key: "candle_interval" is required, "timeout" must
  // be no less than 0, "tools" and "outcomes" are required and every
  // element is present and valid (errors keyed by index).
  qv::Error Validate() const;

  // Binds every tool, then every outcome, to the symbol and subscribes the
  // symbol's candles at the strategy's interval; the clean-up releases all
  // the binding holds (BindInput::DisposeWaste). When a node fails to bind,
  // what the binding already holds is released and the node's error is
  // returned (combined with any clean-up failure); no clean-up is owed then.
  // accessor may be null (no Telegram); holds must not be null.
  Result<stratutil::CleanUp> Bind(const qv::Context& ctx, const asset::Symbol& symbol,
                                  std::shared_ptr<const scout::Accessor> accessor,
                                  std::shared_ptr<exchutil::StreamHolds> holds) const;

  // One live run for in.Symbol (see the file comment).
  Report Exec(const qv::Context& ctx, const Input& in) const;

  // One back-test of frames frames ending at end (see the file comment);
  // the caller bounds the frame count.
  // A failed candle fetch ends it with the fetch's error before any frame.
  Result<BackReport> ExecHistorical(const qv::Context& ctx, const Input& in, const Time& end,
                                    uint64_t frames, const BacktestLimits& limits = {}) const;

 private:
  void RunLive(const qv::Context& ctx, const Input& in, Report& report) const;
  Error RunHistorical(const qv::Context& ctx, const Input& in, const Time& end, uint64_t frames,
                      const BacktestLimits& limits, BackReport& report) const;
};

}  // namespace qv::strategy

#endif  // QV_07_STRATEGY_STRATEGY_STRATEGY_H_
