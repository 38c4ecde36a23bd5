// Cycle reports.
//
// Report is the running report of one cycle: the symbol tasks add, per
// symbol and strategy, the strategy run's report or the interrupted mark.
// FinalReportRecord is the report as stored with the cycle and listed by
// the server: the build that wrote it, the configuration snapshot the cycle
// ran on and the entries.
//
// The strategy reports and the snapshot belong to other subsystems; they
// are held here as their JSON documents (a strategy report's JSON form, the
// snapshot's {"config", "session"}), so those subsystems plug their types in
// through their own JSON forms.
//
// Written JSON: {"build_info", "snapshot", "symbols"}, the running build's
// information whatever the record holds, "snapshot" null when absent and
// without the configuration's "created_at", "updated_at", "used_at" and its
// scheme's "build_info"; "symbols" maps each symbol's "_" text to strategy
// names and entries, both in ascending byte order; an interrupted entry is
// exactly {"interrupted":true}.
//
// Report's MarkCompleted writes the entry's text at once, outside the lock;
// MarkCompletedText takes the text a strategy report wrote of itself (no
// document is made for it).
//
// Thread safety: Report's Mark* may be called from many tasks at once; Final
// only after they have all ended. FinalReportRecord is a value.
#ifndef QV_06_RECORDS_CYCLE_REPORT_H_
#define QV_06_RECORDS_CYCLE_REPORT_H_

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "02_util/buildinfo/buildinfo.h"
#include "06_records/asset/asset.h"
#include "06_records/cycle/cycle.h"

namespace qv::cycle {

// A JSON document of another subsystem's record; null means absent.
using JSONDoc = std::shared_ptr<const nlohmann::ordered_json>;

struct ReportEntry {
  // The strategy run's report; null for an interrupted entry, and for one
  // added as its text alone.
  JSONDoc Report;
  bool Interrupted = false;
  // Report's JSON text when it was written as the entry was added (by the
  // symbol task, so the cycle's end only joins the texts); null: written
  // from Report when the record is.
  std::shared_ptr<const std::string> Text;
};

void to_json(nlohmann::ordered_json& j, const ReportEntry& e);
Result<ReportEntry> ReportEntryFromJSON(const nlohmann::ordered_json& j);

class FinalReportRecord final : public FinalReport {
 public:
  buildinfo::BuildInfo BuildInfo;
  JSONDoc Snapshot;
  // Symbol text ("_" code) to strategy name to entry.
  std::map<std::string, std::map<std::string, ReportEntry>> Symbols;

  // The written JSON text (see above).
  Result<std::string> JSON() const;
  static Result<FinalReportRecord> FromJSON(std::string_view text);

  Result<std::string> Value() const override { return JSON(); }
  // A BLOB holding the JSON text; another kind is ErrInvalidReportDataType,
  // a decoding failure returns the decoder's error and changes nothing.
  Error Scan(sqlutil::Value::Kind kind, std::string_view bytes) override;
};

class Report {
 public:
  // snapshot: the configuration snapshot the cycle runs on (may be null).
  explicit Report(JSONDoc snapshot);

  void MarkCompleted(const asset::Symbol& symbol, const std::string& strategy, JSONDoc report);
  // text: the report's JSON text, as the document's compact dump writes it.
  void MarkCompletedText(const asset::Symbol& symbol, const std::string& strategy,
                         std::string text);
  void MarkInterrupted(const asset::Symbol& symbol, const std::string& strategy);

  // A copy of the final report, sharing the documents.
  std::shared_ptr<FinalReportRecord> Final() const;

 private:
  void AddEntry(const asset::Symbol& symbol, const std::string& strategy, ReportEntry entry);

  // Guards rep_.
  std::mutex mu_;
  FinalReportRecord rep_;
};

}  // namespace qv::cycle

#endif  // QV_06_RECORDS_CYCLE_REPORT_H_
