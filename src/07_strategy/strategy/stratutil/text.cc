/*
 * Normalises keyword text: it trims, then lower-cases, so " OR " becomes "or".
 */
#include "07_strategy/strategy/stratutil/text.h"

#include "01_vocab/stringutil/ascii.h"

namespace qv::stratutil {

std::string Keyword(std::string_view text) {
  return stringutil::ToASCIILower(stringutil::TrimASCIISpace(text));
}

}  // namespace qv::stratutil
