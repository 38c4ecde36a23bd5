// The Prometheus metrics registry with the text exposition format.
//
// A Registry holds metric families by full name; each family is a counter or
// a histogram with fixed label names, and holds one series per label set,
// made at zero on first use. Families, series and their updates live in a
// prometheus-cpp registry; this layer adds what the system relies on beyond
// it: fixed label names per family, one description per name (registering
// a name again with the same description hands back the family already
// registered, so components that are rebuilt, such as an exchange activated
// twice, keep counting into one family; a different description under a
// taken name is refused), and the text exposition.
//
// Expose writes the text format 0.0.4: per family "# HELP" and "# TYPE"
// lines, then its series, families sorted by name and series by their label
// values; label values and help texts are escaped; histograms write
// cumulative "_bucket{le=...}" lines ending with "+Inf", then "_sum" and
// "_count". Families without series are left out. (prometheus-cpp's own
// serializer leaves help texts unescaped, so a line break in one would break
// the exposition, and writes neither families nor series in a fixed order.)
//
// Thread safety: everything may be used from any thread. Counter updates
// are atomic, histogram updates take the series' lock, and a series lookup
// takes a shared lock (callers on hot paths keep the handle that With
// gives).
#ifndef QV_02_UTIL_METRICUTIL_REGISTRY_H_
#define QV_02_UTIL_METRICUTIL_REGISTRY_H_

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "01_vocab/base/error.h"

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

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

class Family {
 public:
  // Made by Registry::Register; the prometheus family belongs to the
  // registry.
  Family(Desc desc, prometheus::Family<prometheus::Counter>* counters,
         prometheus::Family<prometheus::Histogram>* histograms);

  const Desc& desc() const { return desc_; }

  // The series of exactly the family's label names, made at zero on first
  // use; null when labels names other labels than the family's, or for the
  // other kind. The series lives as long as the registry.
  prometheus::Counter* Counter(const Labels& labels) const;
  prometheus::Histogram* Histogram(const Labels& labels) const;

 private:
  // The key of a label set: its values in label-name order, each ended by a
  // byte that cannot appear in UTF-8 text.
  bool Key(const Labels& labels, std::string* key) const;
  template <class T, class Make>
  T* Series(const Labels& labels, Make make) const;

  const Desc desc_;
  prometheus::Family<prometheus::Counter>* const counters_;
  prometheus::Family<prometheus::Histogram>* const histograms_;
  // Guards series_, the series already made by key, so that a lookup of a
  // known series neither allocates nor takes the library's family lock.
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, void*> series_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a family, or hands back the one registered under the same
  // full name with the same description. Fails for an invalid name, label
  // name or bucket list, and for a name taken by a different description.
  Result<std::shared_ptr<Family>> Register(Desc desc);

  // The text exposition of every family.
  std::string Expose() const;

 private:
  std::unique_ptr<prometheus::Registry> registry_;
  // Guards families_ (and keeps a name from being registered twice).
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

#endif  // QV_02_UTIL_METRICUTIL_REGISTRY_H_
