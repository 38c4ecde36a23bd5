// A small Prometheus metrics registry with the text exposition format.
//
// A Registry holds metric families by full name; each family is a counter or
// a histogram with fixed label names, and holds one series per label set,
// made at zero on first use. Registering a name again with the same
// description hands back the family already registered, so components that
// are rebuilt (an exchange activated twice) keep counting into one family;
// a different description under a taken name is refused.
//
// Expose writes the text format 0.0.4: per family "# HELP" and "# TYPE"
// lines, then its series, families sorted by name and series by their label
// values; label values and help texts are escaped; histograms write
// cumulative "_bucket{le=...}" lines ending with "+Inf", then "_sum" and
// "_count". Families without series are left out.
//
// Thread safety: everything may be used from any thread. Counter and
// histogram updates are lock-free atomics; a series lookup takes a shared
// lock (callers on hot paths keep the handle that With gives).
#ifndef QV_PKG_METRICUTIL_REGISTRY_H_
#define QV_PKG_METRICUTIL_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace qv::metricutil {

// Label name to value.
using Labels = std::map<std::string, std::string>;

// The registry's default bucket bounds, in seconds.
const std::vector<double>& DefBuckets();

// The content type of the text exposition format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kHistogram };

// What a family is: its full name is namespace, subsystem and name joined by
// "_" (empty parts left out).
struct Desc {
  MetricType type = MetricType::kCounter;
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  Labels const_labels;
  std::vector<double> buckets;  // histograms; empty means DefBuckets()
};

class Family;

// One series of a counter family.
class CounterCell {
 public:
  // Negative amounts are ignored: a counter never goes down.
  void Add(double v) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// One series of a histogram family.
class HistogramCell {
 public:
  explicit HistogramCell(const std::vector<double>* bounds);
  void Observe(double v);
  // Per-bucket (not cumulative) counts; the last one is the open bucket.
  std::vector<uint64_t> Counts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double>* bounds_;  // owned by the family
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

class Family {
 public:
  explicit Family(Desc desc);

  const Desc& desc() const { return desc_; }

  // The series of exactly the family's label names; null when labels names
  // other labels than the family's.
  std::shared_ptr<CounterCell> Counter(const Labels& labels);
  std::shared_ptr<HistogramCell> Histogram(const Labels& labels);

  // Appends this family's exposition text (nothing when it has no series).
  void Write(std::string* out) const;

 private:
  struct Series {
    std::vector<std::string> values;  // in label-name order
    std::shared_ptr<CounterCell> counter;
    std::shared_ptr<HistogramCell> histogram;
  };
  // The key of a label set: its values in label-name order, each ended by a
  // byte that cannot appear in UTF-8 text.
  bool Key(const Labels& labels, std::string* key) const;
  Series* Find(const Labels& labels);

  Desc desc_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>> series_;
};

class Registry {
 public:
  // Registers a family, or hands back the one registered under the same
  // full name with the same description. Fails for an invalid name, label
  // name or bucket list, and for a name taken by a different description.
  Result<std::shared_ptr<Family>> Register(Desc desc);

  // The text exposition of every family.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Family>> families_;
};

// The process-wide registry that the metrics endpoint serves.
Registry& DefaultRegistry();

// The number as the text format writes it: the shortest text that reads
// back as the same double, "+Inf", "-Inf" or "NaN".
std::string FormatFloat(double v);

// The full name of namespace, subsystem and name.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

}  // namespace qv::metricutil

#endif  // QV_PKG_METRICUTIL_REGISTRY_H_
