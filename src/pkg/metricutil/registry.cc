/*
 * Checks metric descriptions, keeps counts in atomic cells and renders them as Prometheus text. A
 * registry maps full names to families, and a family maps a label set's values to a series holding
 * one counter or histogram cell. Register validates and normalizes a description before storing
 * it, and later steps lean on that: label names are distinct and bounds increase. Updates go
 * straight to a cell's atomics, so the family lock guards just the map of series, while a separate
 * registry lock guards the map of families.
 */
#include "pkg/metricutil/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv::metricutil {

namespace {

constexpr char kKeySep = '\xff';

// A digit is refused only in first place, so "http_2xx" passes and "2xx" fails. The colon is
// allowed here but not in label names.
bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Prometheus reserves the "__" prefix for internal labels; a single leading underscore passes.
bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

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
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

// {name="value",...} of the given pairs (sorted by name), plus an optional
// trailing "le" pair; nothing at all when there are no pairs.
void AppendLabels(std::string* out,
                  const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                  std::string_view le = {}) {
  if (pairs.empty() && le.empty()) return;
  out->push_back('{');
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out->push_back(',');
    first = false;
    out->append(name).append("=\"");
    AppendLabelValue(out, value);
    out->push_back('"');
  }
  // The bound needs no escaping: Write passes either FormatFloat output or "+Inf". It comes last
  // even when a pair's name sorts after "le".
  if (!le.empty()) {
    if (!first) out->push_back(',');
    out->append("le=\"").append(le).push_back('"');
  }
  out->push_back('}');
}

}  // namespace

const std::vector<double>& DefBuckets() {
  // There is no +Inf entry, because HistogramCell adds a counter for the open bucket itself.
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
  // The scientific form comes first because its exponent picks the final form: 250 gives
  // "2.5e+02", exponent 2, and is written again as "250", while 1e6 gives "1e+06" and is returned
  // as it is.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(sci);
  res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(res.ptr - buf));
}

// An empty name gives an empty result whatever the other parts are, and Register refuses that.
// With an empty subsystem, "a" and "b" give "a_b", not "a__b".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return std::string();
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

// Has one counter more than there are bounds, for values above the last. Only the pointer is kept,
// so the vector must neither change nor go away while the cell is in use.
HistogramCell::HistogramCell(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (std::size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void HistogramCell::Observe(double v) {
  // The first bound at or above v ("le" is inclusive); past the last bound
  // is the open bucket.
  auto it = std::lower_bound(bounds_->begin(), bounds_->end(), v);
  // With the default bounds, 0.01 lands at index 1 and 11 at index 11, the open bucket. Count and
  // sum are updated separately, so a concurrent reader may see one without the other.
  counts_[static_cast<std::size_t>(it - bounds_->begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> HistogramCell::Counts() const {
  std::vector<uint64_t> out(bounds_->size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

Family::Family(Desc desc) : desc_(std::move(desc)) {}

// Label names are distinct, so equal sizes plus every name found means the two sets match exactly.
// The ending byte keeps values apart: without it, "ab","c" and "a","bc" would both give "abc". On
// failure, key may hold a partial result.
bool Family::Key(const Labels& labels, std::string* key) const {
  if (labels.size() != desc_.label_names.size()) return false;
  for (const std::string& name : desc_.label_names) {
    auto it = labels.find(name);
    if (it == labels.end()) return false;
    key->append(it->second).push_back(kKeySep);
  }
  return true;
}

// Looks under the shared lock first, so that existing series don't block each other. The returned
// pointer stays good after unlocking: the map owns each Series through a unique_ptr, so a rehash
// doesn't move it.
Family::Series* Family::Find(const Labels& labels) {
  std::string key;
  if (!Key(labels, &key)) return nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Another thread may have made the series between the two locks; try_emplace then finds it, and
  // its counts are kept.
  auto [it, inserted] = series_.try_emplace(std::move(key));
  if (inserted) {
    auto s = std::make_unique<Series>();
    // Key has already found every name in labels, so at() cannot throw here.
    for (const std::string& name : desc_.label_names) s->values.push_back(labels.at(name));
    if (desc_.type == MetricType::kCounter) {
      s->counter = std::make_shared<CounterCell>();
    } else {
      s->histogram = std::make_shared<HistogramCell>(&desc_.buckets);
    }
    // The slot is null until this line, which must run before the exclusive lock is released,
    // since readers dereference it unchecked.
    it->second = std::move(s);
  }
  return it->second.get();
}

// Returns null for a histogram family before Find is called, so a call of the wrong type creates
// no series.
std::shared_ptr<CounterCell> Family::Counter(const Labels& labels) {
  if (desc_.type != MetricType::kCounter) return nullptr;
  Series* s = Find(labels);
  return s ? s->counter : nullptr;
}

std::shared_ptr<HistogramCell> Family::Histogram(const Labels& labels) {
  if (desc_.type != MetricType::kHistogram) return nullptr;
  Series* s = Find(labels);
  return s ? s->histogram : nullptr;
}

void Family::Write(std::string* out) const {
  // Each series' label pairs (constant and variable) sorted by name.
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  std::vector<std::pair<Pairs, const Series*>> rows;
  {
    std::shared_lock lock(mu_);
    if (series_.empty()) return;
    rows.reserve(series_.size());
    for (const auto& [key, s] : series_) {
      // The views point into desc_ and the stored Series, not into copies, so they remain usable
      // after the lock is released.
      Pairs pairs;
      for (const auto& [name, value] : desc_.const_labels) pairs.emplace_back(name, value);
      for (std::size_t i = 0; i < desc_.label_names.size(); ++i) {
        pairs.emplace_back(desc_.label_names[i], s->values[i]);
      }
      std::sort(pairs.begin(), pairs.end());
      rows.emplace_back(std::move(pairs), s.get());
    }
  }
  // Series are never removed, so the pointers stay valid without the lock.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Comparing values alone is enough: every row has the same names in the same positions after
    // the sort above.
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](const auto& x, const auto& y) { return x.second < y.second; });
  });

  const std::string& name = desc_.name;
  out->append("# HELP ").append(name).push_back(' ');
  AppendHelp(out, desc_.help);
  out->append("\n# TYPE ").append(name);
  out->append(desc_.type == MetricType::kCounter ? " counter\n" : " histogram\n");
  for (const auto& [pairs, s] : rows) {
    if (s->counter) {
      out->append(name);
      AppendLabels(out, pairs);
      out->append(" ").append(FormatFloat(s->counter->Value())).push_back('\n');
      continue;
    }
    std::vector<uint64_t> counts = s->histogram->Counts();
    double sum = s->histogram->Sum();
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Cells store separate counts and the text wants running totals: with bounds 0.5 and 1,
      // counts 2, 0, 3 are written as 2, 2, 5.
      cumulative += counts[i];
      std::string le = i < desc_.buckets.size() ? FormatFloat(desc_.buckets[i]) : "+Inf";
      out->append(name).append("_bucket");
      AppendLabels(out, pairs, le);
      out->append(" ").append(std::to_string(cumulative)).push_back('\n');
    }
    out->append(name).append("_sum");
    AppendLabels(out, pairs);
    out->append(" ").append(FormatFloat(sum)).push_back('\n');
    out->append(name).append("_count");
    AppendLabels(out, pairs);
    // Uses the running total rather than a second read, so "_count" equals the "+Inf" bucket even
    // while other threads observe.
    out->append(" ").append(std::to_string(cumulative)).push_back('\n');
  }
}

Result<std::shared_ptr<Family>> Registry::Register(Desc desc) {
  if (!ValidMetricName(desc.name)) return Fail(Errorf("invalid metric name {:?}", desc.name));
  // Shared by the variable and constant labels, so a name used once in each group is caught as a
  // duplicate too.
  std::vector<std::string> seen;
  auto check_label = [&](const std::string& label) -> Error {
    if (!ValidLabelName(label)) return Errorf("invalid label name {:?} of {}", label, desc.name);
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
    // Buckets are normalized before the comparison below, so an empty list matches the default
    // one, and {1, 5, +Inf} matches {1, 5}.
    if (desc.buckets.empty()) desc.buckets = DefBuckets();
    // An explicit open bucket is implied anyway.
    if (std::isinf(desc.buckets.back()) && desc.buckets.back() > 0) desc.buckets.pop_back();
    for (std::size_t i = 0; i < desc.buckets.size(); ++i) {
      if (std::isnan(desc.buckets[i]) || (i > 0 && desc.buckets[i] <= desc.buckets[i - 1])) {
        return Fail(Errorf("histogram {} buckets must be in increasing order", desc.name));
      }
    }
  } else {
    // Counters don't use buckets; clearing them keeps a stray list from making two equal
    // descriptions differ.
    desc.buckets.clear();
  }

  std::lock_guard lock(mu_);
  auto it = families_.find(desc.name);
  if (it != families_.end()) {
    const Desc& have = it->second->desc();
    // The order of label_names counts in this comparison, as it also sets the order of values in
    // series keys.
    if (have.type == desc.type && have.help == desc.help && have.label_names == desc.label_names &&
        have.const_labels == desc.const_labels && have.buckets == desc.buckets) {
      return it->second;
    }
    return Fail(Errorf("a different metric is already registered as {}", desc.name));
  }
  auto family = std::make_shared<Family>(std::move(desc));
  // desc has been moved from, so the name is read back from the family.
  families_.emplace(family->desc().name, family);
  return family;
}

std::string Registry::Expose() const {
  // Copies the pointers so that formatting runs without the registry lock and doesn't hold up
  // Register. The map's order gives the sorting by name.
  std::vector<std::shared_ptr<Family>> families;
  {
    std::lock_guard lock(mu_);
    families.reserve(families_.size());
    for (const auto& [name, f] : families_) families.push_back(f);
  }
  std::string out;
  for (const auto& f : families) f->Write(&out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry;  // never destroyed: tasks may count at exit
  return *registry;
}

}  // namespace qv::metricutil
