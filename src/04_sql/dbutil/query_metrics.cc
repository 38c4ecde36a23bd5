/*
 * Counts each statement and times the successful ones, per database and query label.
 * NewQueryMetrics registers the two metric families and hands them to a QueryMetrics; its OnQuery
 * asks SeriesOf for the pair of handles of one label pair and updates them. The handles sit in a
 * nested map shared by all callers, read under a reader lock and extended under a writer lock.
 */
#include "04_sql/dbutil/query_metrics.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "01_vocab/base/mutex.h"

namespace qv::dbutil {

namespace {

// With is_transparent here and std::equal_to<> in TextMap, find takes a string_view without
// building a std::string. This needs equal hashes for equal text, which the standard guarantees
// for string and string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

class QueryMetrics final : public QueryObserver {
 public:
  QueryMetrics(metricutil::CounterVec total, metricutil::HistogramVec seconds)
      : total_(std::move(total)), seconds_(std::move(seconds)) {}

  void OnQuery(std::string_view database, std::string_view query,
               std::optional<double> seconds) override {
    const Series& s = SeriesOf(database, query);
    s.total.Inc();
    // An empty seconds leaves the histogram untouched, so a failed statement raises only the
    // counter.
    if (seconds) s.seconds.Observe(*seconds);
  }

 private:
  struct Series {
    metricutil::Counter total;
    metricutil::Observer seconds;
  };

  // Statements repeat: after a statement's first run its handles are found
  // without building a label set.
  const Series& SeriesOf(std::string_view database, std::string_view query) {
    {
      ReaderLock lock(mu_);
      if (auto db = series_.find(database); db != series_.end()) {
        if (auto it = db->second.find(query); it != db->second.end()) return it->second;
      }
    }
    const metricutil::Labels labels = {{"database", std::string(database)},
                                       {"query", std::string(query)}};
    // Made outside the lock, so two threads may both get here for a new label pair; try_emplace
    // below keeps the entry stored first and both return that one.
    Series made{total_.With(labels), seconds_.With(labels)};
    WriterLock lock(mu_);
    auto db = series_.find(database);
    if (db == series_.end()) db = series_.emplace(std::string(database), TextMap<Series>()).first;
    // Node-based maps keep references stable across inserts.
    return db->second.try_emplace(std::string(query), std::move(made)).first->second;
  }

  const metricutil::CounterVec total_;
  const metricutil::HistogramVec seconds_;
  SharedMutex mu_;
  TextMap<TextMap<Series>> series_ GUARDED_BY(mu_);  // by database label, then by query label
};

}  // namespace

std::shared_ptr<QueryObserver> NewQueryMetrics(const metricutil::Factory& factory) {
  auto total = factory.NewCounterVec(
      {.name = "database_queries_total", .help = "Tracks the number of database queries."},
      {"database", "query"});
  auto seconds = factory.NewHistogramVec({.name = "database_queries_seconds_duration",
                                          .help = "Tracks the durations of database queries."},
                                         {"database", "query"});
  // Null only when neither family is registered; with just one, the observer is still made.
  if (!total.IsRegistered() && !seconds.IsRegistered()) return nullptr;
  return std::make_shared<QueryMetrics>(std::move(total), std::move(seconds));
}

}  // namespace qv::dbutil
