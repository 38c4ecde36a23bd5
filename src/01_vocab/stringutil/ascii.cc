/*
 * Lower-cases a copy byte by byte, so the length never changes.
 */
#include "01_vocab/stringutil/ascii.h"

namespace qv::stringutil {

std::string ToASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ASCIILower(c);
  return out;
}

}  // namespace qv::stringutil
