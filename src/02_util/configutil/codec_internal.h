// What the files of the configuration codec share; include only from them.
//
// Thread safety: pure functions.
#ifndef QV_02_UTIL_CONFIGUTIL_CODEC_INTERNAL_H_
#define QV_02_UTIL_CONFIGUTIL_CODEC_INTERNAL_H_

#include <string>
#include <string_view>

namespace qv::configutil::codec_internal {

// How deep documents and values may nest before they are refused.
inline constexpr int kMaxDepth = 1000;

// Go-style number text: integral values without a fraction, exponents only
// for very large or very small magnitudes, as short as round-tripping allows.
std::string FloatText(double d);
// Appends s as a JSON string, "<", ">", "&", U+2028 and U+2029 escaped.
void QuoteJSON(std::string_view s, std::string& out);
// Whether a YAML 1.1 reader would take the plain scalar s for something
// other than a text (a null, a boolean, a number), so that it needs quotes.
bool YAMLNeedsQuotes(const std::string& s);

}  // namespace qv::configutil::codec_internal

#endif  // QV_02_UTIL_CONFIGUTIL_CODEC_INTERNAL_H_
