// The name rule that users and configurations share.
//
// Thread safety: pure functions.
#ifndef QV_01_VOCAB_STRINGUTIL_NAME_H_
#define QV_01_VOCAB_STRINGUTIL_NAME_H_

#include <string_view>

#include "01_vocab/stringutil/ascii.h"

namespace qv::stringutil {

// Whether c may stand in a name: an ASCII letter, an ASCII digit, "_", "-"
// or "." (the class [\w-.]).
constexpr bool IsNameChar(char c) { return IsASCIIAlnum(c) || c == '_' || c == '-' || c == '.'; }

// Whether text is a name: one or more name characters (the pattern
// ^[\w-.]+$).
bool IsName(std::string_view text);

}  // namespace qv::stringutil

#endif  // QV_01_VOCAB_STRINGUTIL_NAME_H_
