// Byte-range arithmetic on views into one document.
//
// Every position the codec reports is a stretch of the document itself, so
// positions are computed from the addresses of views into it. The callers
// guarantee that the views lie inside the document; a violation is a bug of
// the codec, reported as an error text instead of a crash.
#ifndef QV_02_UTIL_TOML_DANGER_H_
#define QV_02_UTIL_TOML_DANGER_H_

#include <cstddef>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::toml::danger {

// The byte offset at which sub starts inside data. sub must lie entirely
// inside data (an empty sub may sit at data's end).
Result<size_t> SubsliceOffset(std::string_view data, std::string_view sub);

// The stretch from the first byte of start to the last byte of end; both
// must be views into one buffer, start not after end.
Result<std::string_view> BytesRange(std::string_view start, std::string_view end);

}  // namespace qv::toml::danger

#endif  // QV_02_UTIL_TOML_DANGER_H_
