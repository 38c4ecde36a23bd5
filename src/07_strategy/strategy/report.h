// What a strategy run leaves: Report for a live run, BackReport for a
// back-test, and ExchangeData, the candles both saw.
//
// JSON (members in this order):
//   Report      {"started_at", "completed_at", "tools", "outcomes",
//                "exchange"}; "outcomes" is left out when the outcomes did
//                not run (some tool did not permit).
//   BackReport  {"started_at", "completed_at", "exchange", "frames"};
//                "frames" holds one list of tool reports per frame, oldest
//                frame first.
//   ExchangeData {"candles"}: the fetched candles, oldest first, or null
//                when the fetch failed.
// Times are RFC 3339 in UTC with as many fractional digits as needed.
//
// A valid strategy has at least one outcome, so a report's outcome list is
// non-empty exactly when every tool permitted; the engine counts runs as
// permitted or not by it.
//
// Thread safety: reports are values made by one run; const use from any
// thread is safe (the candle list and the node reports are shared and never
// changed).
#ifndef QV_07_STRATEGY_STRATEGY_REPORT_H_
#define QV_07_STRATEGY_STRATEGY_REPORT_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "01_vocab/base/time.h"
#include "06_records/chartutil/candle.h"
#include "07_strategy/strategy/outcome/outcomes.h"
#include "07_strategy/strategy/tool/tools.h"

namespace qv::strategy {

// The one candle list of a run, shared by the report and the run's windows.
using CandleList = std::shared_ptr<const std::vector<chartutil::Candle>>;

struct ExchangeData {
  // Null when the candle fetch failed.
  CandleList Candles;

  void MarshalJSON(nlohmann::ordered_json& out) const;
};

// The text of one run's exchange data, kept for the next report written
// through it: the strategies of a symbol mostly read the same candles in a
// cycle, and the candles are most of a report's text. A list equal to the
// kept one (the same candles, their times in the same zone) gets the kept
// text, which is what writing it again would give (a decimal's text
// follows from its value). One writer at a time.
class ExchangeText {
 public:
  void Append(std::string& out, const ExchangeData& e);

 private:
  CandleList candles_;
  std::string text_;
  bool kept_ = false;
};

struct Report {
  Time StartedAt{};
  Time CompletedAt{};
  tool::Reports Tools;        // one per tool, in tool order
  outcome::Reports Outcomes;  // one per outcome; empty when they did not run
  ExchangeData Exchange;

  // True when a tool report, then an outcome report, says it was
  // interrupted (the first one found ends the search).
  bool IsInterrupted() const;
  void MarshalJSON(nlohmann::ordered_json& out) const;
  // The text nlohmann's dump gives of MarshalJSON, written straight out
  // without the document; text that is not valid UTF-8 throws the
  // library's type error, as dump does.
  std::string JSON() const;
  // The same text, the exchange data's taken through memo.
  std::string JSON(ExchangeText& memo) const;

 private:
  std::string Text(ExchangeText* memo) const;
};

struct BackReport {
  Time StartedAt{};
  Time CompletedAt{};
  ExchangeData Exchange;
  std::vector<tool::Reports> frames;  // one per frame, oldest first

  // True when any tool report of any frame is interrupted.
  bool IsInterrupted() const;
  void MarshalJSON(nlohmann::ordered_json& out) const;
  // The text of MarshalJSON, written straight out one candle and one report
  // at a time: a long back-test never holds its whole JSON document. Text
  // that is not valid UTF-8 is written with replacement characters.
  std::string JSON() const;
};

}  // namespace qv::strategy

#endif  // QV_07_STRATEGY_STRATEGY_REPORT_H_
