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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/time.h"

namespace qv::stratutil {

struct ContextMap;

using Value = std::variant<std::monostate, bool, int64_t, Decimal, Time, std::string,
                           std::shared_ptr<ContextMap>>;

// One inner node of the context-data tree.
struct ContextMap {
  std::map<std::string, Value, std::less<>> entries;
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
