#include "01_vocab/stringutil/name.h"

#include <algorithm>

namespace qv::stringutil {

// The emptiness test is needed because all_of is true for an empty range.
bool IsName(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, IsNameChar);
}

}  // namespace qv::stringutil
