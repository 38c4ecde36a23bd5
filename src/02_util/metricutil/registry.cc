/*
 * Checks metric definitions, keeps one Family per full name, and renders the collected values as
 * text. Register validates and normalizes a Desc before it takes the lock, then either returns the
 * matching family or creates one in the prometheus-cpp registry. A Family maps a label set to a
 * series through a key of its values, creating the series on first use. Expose works on a snapshot
 * collected from the library registry, which it sorts and writes out.
 */
#include "02_util/metricutil/registry.h"

#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <shared_mutex>

namespace qv::metricutil {

namespace {

// Ending each value with this byte keeps neighbours apart: without it, the values "ab", "c" and
// "a", "bc" would both give the key "abc".
constexpr char kKeySep = '\xff';

// Label values: backslash, double quote and line feed are escaped.
void AppendLabelValue(std::string* out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\n':
        out->append("\\n");
        break;
      default:
        out->push_back(c);
    }
  }
}

// Help texts: backslash and line feed are escaped.
void AppendHelp(std::string* out, std::string_view v) {
  for (char c : v) {
    // Double quotes pass through unchanged here, since a help text is not quoted in the output.
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

using Label = prometheus::ClientMetric::Label;

// {name="value",...} of the labels (sorted by name), plus an optional
// trailing "le" pair; nothing at all when there are no labels.
void AppendLabels(std::string* out, const std::vector<Label>& labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out->push_back('{');
  bool first = true;
  for (const Label& l : labels) {
    if (!first) out->push_back(',');
    first = false;
    out->append(l.name).append("=\"");
    AppendLabelValue(out, l.value);
    out->push_back('"');
  }
  if (!le.empty()) {
    // With no other labels, first is still true and the result is {le="5"} without a leading
    // comma.
    if (!first) out->push_back(',');
    out->append("le=\"").append(le).push_back('"');
  }
  out->push_back('}');
}

// Sorts the snapshot in place, hence the non-const reference. The labels of each series must be
// sorted first, because the series comparison looks at values position by position and the same
// position has to mean the same label name.
void WriteFamily(std::string* out, prometheus::MetricFamily& family) {
  // Each series' labels (constant and variable) sorted by name; series in
  // the order of their label values.
  for (auto& m : family.metric) std::sort(m.label.begin(), m.label.end());
  std::sort(family.metric.begin(), family.metric.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
        [](const Label& x, const Label& y) { return x.value < y.value; });
  });

  const std::string& name = family.name;
  const bool counter = family.type == prometheus::MetricType::Counter;
  out->append("# HELP ").append(name).push_back(' ');
  AppendHelp(out, family.help);
  out->append("\n# TYPE ").append(name);
  out->append(counter ? " counter\n" : " histogram\n");
  for (const auto& m : family.metric) {
    if (counter) {
      out->append(name);
      AppendLabels(out, m.label);
      out->append(" ").append(FormatFloat(m.counter.value)).push_back('\n');
      continue;
    }
    // The buckets are cumulative and end with the open one (+Inf).
    for (const auto& b : m.histogram.bucket) {
      out->append(name).append("_bucket");
      // The open bucket needs no special case: its infinite upper bound is formatted as "+Inf".
      AppendLabels(out, m.label, FormatFloat(b.upper_bound));
      out->append(" ").append(std::to_string(b.cumulative_count)).push_back('\n');
    }
    out->append(name).append("_sum");
    AppendLabels(out, m.label);
    out->append(" ").append(FormatFloat(m.histogram.sample_sum)).push_back('\n');
    out->append(name).append("_count");
    AppendLabels(out, m.label);
    out->append(" ").append(std::to_string(m.histogram.sample_count)).push_back('\n');
  }
}

}  // namespace

const std::vector<double>& DefBuckets() {
  static const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
  return buckets;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";  // also for -0
  // Shortest round-trip digits, written like Go's 'g' format with the
  // shortest precision: exponent form below 1e-4 and from 1e6 up.
  char buf[64];
  // The scientific form comes first because it shows the decimal exponent after rounding to the
  // shortest digits. For 123456 it is "1.23456e+05", so the exponent is 5 and the fixed form is
  // returned; for 1e6 it is "1e+06", returned as it stands.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(sci);
  res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(res.ptr - buf));
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // A namespace or subsystem alone must not become a metric name; the empty result is refused at
  // registration.
  if (name.empty()) return std::string();
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // The separator depends on what has been written, not on the position, so "", "", "d" gives
    // "d" and "qv", "", "d" gives "qv_d".
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

Family::Family(Desc desc, prometheus::Family<prometheus::Counter>* counters,
               prometheus::Family<prometheus::Histogram>* histograms)
    : desc_(std::move(desc)), counters_(counters), histograms_(histograms) {}

bool Family::Key(const Labels& labels, std::string* key) const {
  // Equal sizes plus every family name found means the two sets are equal, because registration
  // refuses duplicate names.
  if (labels.size() != desc_.label_names.size()) return false;
  for (const std::string& name : desc_.label_names) {
    auto it = labels.find(name);
    if (it == labels.end()) return false;
    // Values follow the order of label_names, not of the map: for {"path", "code"} the key is the
    // path, the separator, the code, the separator.
    key->append(it->second).push_back(kKeySep);
  }
  return true;
}

template <class T, class Make>
T* Family::Series(const Labels& labels, Make make) const {
  std::string key;
  if (!Key(labels, &key)) return nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    // The cast back from void* is sound because a family has either counters_ or histograms_ set,
    // so its map holds a single series type.
    if (it != series_.end()) return static_cast<T*>(it->second);
  }
  std::unique_lock lock(mu_);
  // Another thread may have made the series between the two locks; try_emplace then leaves that
  // entry alone and its pointer is returned, so one key gets one series.
  auto [it, inserted] = series_.try_emplace(std::move(key), nullptr);
  // The names were checked at registration, so the family takes the set.
  if (inserted) it->second = &make();
  return static_cast<T*>(it->second);
}

prometheus::Counter* Family::Counter(const Labels& labels) const {
  if (!counters_) return nullptr;
  return Series<prometheus::Counter>(
      labels, [&]() -> auto& { return counters_->Add(labels); });
}

prometheus::Histogram* Family::Histogram(const Labels& labels) const {
  if (!histograms_) return nullptr;
  return Series<prometheus::Histogram>(
      labels, [&]() -> auto& { return histograms_->Add(labels, desc_.buckets); });
}

Registry::Registry() : registry_(std::make_unique<prometheus::Registry>()) {}

// Defined here because the header only forward-declares prometheus::Registry, and unique_ptr needs
// the complete type to delete it.
Registry::~Registry() = default;

Result<std::shared_ptr<Family>> Registry::Register(Desc desc) {
  if (!prometheus::CheckMetricName(desc.name)) {
    return Fail(Errorf("invalid metric name {:?}", desc.name));
  }
  std::vector<std::string> seen;
  // The list of seen names spans both loops below, so a constant label that repeats a variable one
  // is refused as well.
  auto check_label = [&](const std::string& label) -> Error {
    if (!prometheus::CheckLabelName(label)) {
      return Errorf("invalid label name {:?} of {}", label, desc.name);
    }
    // The exposition adds its own "le" to each bucket line, and a second one would clash with it.
    if (desc.type == MetricType::kHistogram && label == "le") {
      return Errorf("histogram {} cannot have the label \"le\"", desc.name);
    }
    if (std::find(seen.begin(), seen.end(), label) != seen.end()) {
      return Errorf("duplicate label name {:?} of {}", label, desc.name);
    }
    seen.push_back(label);
    return Error();
  };
  for (const std::string& label : desc.label_names) {
    if (Error err = check_label(label)) return Fail(err);
  }
  for (const auto& [label, value] : desc.const_labels) {
    if (Error err = check_label(label)) return Fail(err);
  }
  if (desc.type == MetricType::kHistogram) {
    // Filling in the defaults before the comparison below makes an empty list and an explicit
    // DefBuckets() the same description. It also ensures that back() has an element to read.
    if (desc.buckets.empty()) desc.buckets = DefBuckets();
    // An explicit open bucket is implied anyway.
    if (std::isinf(desc.buckets.back()) && desc.buckets.back() > 0) desc.buckets.pop_back();
    for (std::size_t i = 0; i < desc.buckets.size(); ++i) {
      // NaN needs its own test because every ordered comparison with it is false, so <= would let
      // it through.
      if (std::isnan(desc.buckets[i]) || (i > 0 && desc.buckets[i] <= desc.buckets[i - 1])) {
        return Fail(Errorf("histogram {} buckets must be in increasing order", desc.name));
      }
    }
  } else {
    // Buckets mean nothing for a counter; clearing them keeps them from making two equal
    // descriptions differ.
    desc.buckets.clear();
  }

  // Held from the lookup to the insertion, so two threads registering the same new name cannot
  // both create it.
  std::lock_guard lock(mu_);
  auto it = families_.find(desc.name);
  if (it != families_.end()) {
    const Desc& have = it->second->desc();
    // label_names are compared as a list, so {"a", "b"} and {"b", "a"} count as different
    // descriptions.
    if (have.type == desc.type && have.help == desc.help && have.label_names == desc.label_names &&
        have.const_labels == desc.const_labels && have.buckets == desc.buckets) {
      return it->second;
    }
    return Fail(Errorf("a different metric is already registered as {}", desc.name));
  }
  // Everything the library checks was checked above; a refusal left is a
  // fault of ours, answered like the others rather than thrown.
  const std::string name = desc.name;
  try {
    prometheus::Labels constant(desc.const_labels.begin(), desc.const_labels.end());
    std::shared_ptr<Family> family;
    if (desc.type == MetricType::kCounter) {
      auto& f =
          prometheus::BuildCounter().Name(desc.name).Help(desc.help).Labels(constant).Register(
              *registry_);
      family = std::make_shared<Family>(std::move(desc), &f, nullptr);
    } else {
      auto& f =
          prometheus::BuildHistogram().Name(desc.name).Help(desc.help).Labels(constant).Register(
              *registry_);
      family = std::make_shared<Family>(std::move(desc), nullptr, &f);
    }
    // The key is read from the family, as desc has been moved from by now.
    families_.emplace(family->desc().name, family);
    return family;
  } catch (const std::exception& e) {
    return Fail(Errorf("cannot register {}: {}", name, e.what()));
  }
}

std::string Registry::Expose() const {
  // Collect returns copies, so the sorting here and in WriteFamily leaves the live metrics
  // untouched. families_ is not read, so mu_ is not needed.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  for (auto& f : families) {
    if (!f.metric.empty()) WriteFamily(&out, f);
  }
  return out;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry;  // never destroyed: tasks may count at exit
  return *registry;
}

}  // namespace qv::metricutil
