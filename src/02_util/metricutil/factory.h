// The metrics factory: labelled counters and histograms that are real when
// metrics are on and cost nothing when they are off.
//
// A Factory made with a registry creates families in it (a name registered
// before is shared, not refused); a Factory without one hands out vectors
// whose counters and observers ignore every call. With(labels) gives the
// series of exactly the vector's label names, created at zero on first use;
// callers on hot paths keep the returned handle. A label set naming other
// labels gives a discarding handle.
//
// Thread safety: factories, vectors and handles are immutable values that
// may be copied and used from any thread; updates are atomic.
#ifndef QV_02_UTIL_METRICUTIL_FACTORY_H_
#define QV_02_UTIL_METRICUTIL_FACTORY_H_

#include <memory>
#include <string>
#include <vector>

#include "02_util/metricutil/registry.h"

namespace qv::metricutil {

struct CounterOpts {
  std::string name_space{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
};

struct HistogramOpts {
  std::string name_space{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
  std::vector<double> buckets{};  // empty: DefBuckets()
};

// A counter handle; the default one is the discarder.
class Counter {
 public:
  Counter() = default;
  explicit Counter(prometheus::Counter* series) : series_(series) {}

  void Inc() const;
  // Amounts that are not positive are ignored: a counter never goes down.
  void Add(double v) const;
  bool IsDiscarder() const { return series_ == nullptr; }

 private:
  prometheus::Counter* series_ = nullptr;  // the registry's
};

// A histogram observer handle; the default one is the discarder.
class Observer {
 public:
  Observer() = default;
  explicit Observer(prometheus::Histogram* series) : series_(series) {}

  void Observe(double v) const;
  bool IsDiscarder() const { return series_ == nullptr; }

 private:
  prometheus::Histogram* series_ = nullptr;  // the registry's
};

class CounterVec {
 public:
  CounterVec() = default;
  explicit CounterVec(std::shared_ptr<Family> family) : family_(std::move(family)) {}
  Counter With(const Labels& labels) const;
  // Whether the vector counts into a registry.
  bool IsRegistered() const { return family_ != nullptr; }

 private:
  std::shared_ptr<Family> family_;
};

class HistogramVec {
 public:
  HistogramVec() = default;
  explicit HistogramVec(std::shared_ptr<Family> family) : family_(std::move(family)) {}
  Observer With(const Labels& labels) const;
  bool IsRegistered() const { return family_ != nullptr; }

 private:
  std::shared_ptr<Family> family_;
};

class Factory {
 public:
  // registerer: the registry to create metrics in; null turns metrics off.
  // The registry must outlive the vectors (the default one lives forever).
  explicit Factory(Registry* registerer = nullptr) : registry_(registerer) {}

  // Always a vector; a registered one only with a registry and valid
  // options (an invalid definition, a programming error, gives a discarding
  // vector rather than taking the process down).
  CounterVec NewCounterVec(const CounterOpts& opts, std::vector<std::string> label_names) const;
  HistogramVec NewHistogramVec(const HistogramOpts& opts,
                               std::vector<std::string> label_names) const;

  Registry* registerer() const { return registry_; }

 private:
  Registry* registry_;
};

}  // namespace qv::metricutil

#endif  // QV_02_UTIL_METRICUTIL_FACTORY_H_
