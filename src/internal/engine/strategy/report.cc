/*
 * Writes live and back-test reports as JSON and tells whether a run was interrupted. Both report
 * types delegate to their parts, the tool reports, outcomes and exchange data, which fill the
 * slots they are handed. Keys appear in the order they are added, so the order of statements sets
 * the layout of the document.
 */
#include "internal/engine/strategy/report.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "util/timeutil/time_json.h"

namespace qv::strategy {

void ExchangeData::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  // Naming the key creates it with a null value. Missing candles therefore give null, while an
  // empty candle list gives [].
  nlohmann::ordered_json& list = out["candles"];
  if (Candles == nullptr) return;  // stays null
  list = nlohmann::ordered_json::array();
  // The JSON type has no reserve of its own, so the underlying array is reached directly; this
  // works only once the value is an array.
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(Candles->size());
  for (const chartutil::Candle& c : *Candles) {
    nlohmann::ordered_json item;
    chartutil::to_json(item, c);
    list.push_back(std::move(item));
  }
}

bool Report::IsInterrupted() const { return Tools.IsInterrupted() || Outcomes.IsInterrupted(); }

void Report::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["started_at"] = StartedAt;
  out["completed_at"] = CompletedAt;
  Tools.MarshalJSON(out["tools"]);
  // A report without outcomes has no "outcomes" key at all, rather than an empty array.
  if (!Outcomes.empty()) Outcomes.MarshalJSON(out["outcomes"]);
  Exchange.MarshalJSON(out["exchange"]);
}

bool BackReport::IsInterrupted() const {
  for (const tool::Reports& frame : Frames) {
    if (frame.IsInterrupted()) return true;
  }
  return false;
}

void BackReport::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["started_at"] = StartedAt;
  out["completed_at"] = CompletedAt;
  Exchange.MarshalJSON(out["exchange"]);
  // Taken last on purpose: ordered_json keeps its members in a vector, so adding another key to
  // out could invalidate this reference.
  nlohmann::ordered_json& frames = out["frames"];
  frames = nlohmann::ordered_json::array();
  frames.get_ref<nlohmann::ordered_json::array_t&>().reserve(Frames.size());
  for (const tool::Reports& frame : Frames) {
    nlohmann::ordered_json item;
    frame.MarshalJSON(item);
    frames.push_back(std::move(item));
  }
}

}  // namespace qv::strategy
