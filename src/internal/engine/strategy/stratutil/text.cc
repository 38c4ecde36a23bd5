/*
 * Normalizes a keyword by trimming ASCII space and lower-casing it: " Custom " becomes "custom".
 */
#include "internal/engine/strategy/stratutil/text.h"

#include "util/stringutil/ascii.h"

namespace qv::stratutil {

std::string Keyword(std::string_view text) {
  return stringutil::ToASCIILower(stringutil::TrimASCIISpace(text));
}

}  // namespace qv::stratutil
