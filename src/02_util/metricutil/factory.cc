/*
 * Turns metric options into registered families and forwards updates to their series, with a null
 * pointer at each level standing for "discard". A factory without a registry, or a refused
 * registration, gives an empty vector, an empty vector gives an empty handle, and an empty handle
 * drops its updates, so callers need no checks.
 */
#include "02_util/metricutil/factory.h"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>

namespace qv::metricutil {

void Counter::Inc() const {
  if (series_) series_->Increment();
}

void Counter::Add(double v) const {
  // A NaN also fails v > 0, so it is dropped along with zero and negative amounts.
  if (series_ && v > 0) series_->Increment(v);
}

void Observer::Observe(double v) const {
  if (series_) series_->Observe(v);
}

Counter CounterVec::With(const Labels& labels) const {
  if (!family_) return Counter();
  // The family answers null for a wrong label set, which makes this handle a discarder.
  return Counter(family_->Counter(labels));
}

Observer HistogramVec::With(const Labels& labels) const {
  if (!family_) return Observer();
  return Observer(family_->Histogram(labels));
}

CounterVec Factory::NewCounterVec(const CounterOpts& opts,
                                  std::vector<std::string> label_names) const {
  if (registry_ == nullptr) return CounterVec();
  Desc desc{MetricType::kCounter,
            BuildFQName(opts.name_space, opts.subsystem, opts.name),
            opts.help,
            std::move(label_names),
            opts.const_labels,
            {}};
  auto family = registry_->Register(std::move(desc));
  if (!family) return CounterVec();
  return CounterVec(*std::move(family));
}

HistogramVec Factory::NewHistogramVec(const HistogramOpts& opts,
                                      std::vector<std::string> label_names) const {
  if (registry_ == nullptr) return HistogramVec();
  Desc desc{MetricType::kHistogram,
            BuildFQName(opts.name_space, opts.subsystem, opts.name),
            opts.help,
            std::move(label_names),
            opts.const_labels,
            opts.buckets};
  auto family = registry_->Register(std::move(desc));
  if (!family) return HistogramVec();
  return HistogramVec(*std::move(family));
}

}  // namespace qv::metricutil
