// Recognising JSON text that is already in the form the parser-and-writer
// round trip (parse as ordered_json, compact dump) would give it, so a stored
// document can be copied into an answer instead of rebuilt.
//
// The check is strict: any text the round trip would change (whitespace,
// escapes it writes another way, numbers it writes another way, repeated
// object keys, nesting deeper than kMaxDepth) is refused, as is any text
// that is no JSON. A refused text is simply handled the slow way.
//
// Thread safety: a pure function.
#ifndef QV_02_UTIL_JSONUTIL_COMPACT_H_
#define QV_02_UTIL_JSONUTIL_COMPACT_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace qv::jsonutil {

// Where a value was found in the text: [begin, begin+size).
struct TextSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
  bool found = false;
};

// Whether text is exactly the compact dump of its own parsed value. When
// path is not empty and the text is accepted, *at is set to the span of the
// value reached by following path's object keys from the root (each step
// through an object), found false when the path does not lead to a value.
bool IsCompactDump(std::string_view text, std::span<const std::string_view> path = {},
                   TextSpan* at = nullptr);

}  // namespace qv::jsonutil

#endif  // QV_02_UTIL_JSONUTIL_COMPACT_H_
