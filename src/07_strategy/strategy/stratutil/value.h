// The values nodes publish: the leaves of the context-data tree and the
// entries of the strategy's tool-data cache.
//
// A Value is empty (std::monostate), a boolean, an integer, a decimal, a
// time, a text, or a map of further values (an inner node of the tree).
// Maps are shared, not copied: a Value holding a map refers to the tree it
// came from.
//
// Thread safety: values are plain data; a map is used by the one run that
// owns its tree.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_VALUE_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_VALUE_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/time.h"

namespace qv::stratutil {

struct ContextMap;

using Value = std::variant<std::monostate, bool, int64_t, Decimal, Time, std::string,
                           std::shared_ptr<ContextMap>>;

// The entries of one inner node, ascending by key. A node holds a handful
// (a tool's "permit", "value", "condition"...), published on every run: a
// sorted vector finds them faster than a tree of nodes and is one
// allocation, not one per entry.
class ContextEntries {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  iterator find(std::string_view key) {
    // A few keys are compared faster one by one (lengths first) than
    // searched in order.
    if (items_.size() <= kScanned) {
      return std::find_if(items_.begin(), items_.end(),
                          [key](const value_type& e) { return e.first == key; });
    }
    auto it = LowerBound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  const_iterator find(std::string_view key) const {
    return const_cast<ContextEntries*>(this)->find(key);
  }
  // Inserts key with v unless key is there; the iterator names key's entry.
  // An insert makes the node's other iterators invalid.
  std::pair<iterator, bool> emplace(std::string_view key, Value v) {
    if (items_.empty()) items_.reserve(4);
    auto it = LowerBound(key);
    if (it != items_.end() && it->first == key) return {it, false};
    return {items_.emplace(it, std::string(key), std::move(v)), true};
  }

 private:
  iterator LowerBound(std::string_view key) {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }

  static constexpr std::size_t kScanned = 8;

  std::vector<value_type> items_;
};

// One inner node of the context-data tree.
struct ContextMap {
  ContextEntries entries;
};

// The text form of a value as filled into a context string: texts as they
// are, booleans "true"/"false", numbers and decimals as their digits, times
// as "2006-01-02 15:04:05.999999999 -0700 MST" (fraction only when not
// zero), an empty value as "", and a map as a JSON object (keys ascending,
// leaves in the forms above).
std::string FormatValue(const Value& v);
void AppendValue(std::string* out, const Value& v);

// The time text form above.
std::string FormatTimeText(const Time& t);

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_VALUE_H_
