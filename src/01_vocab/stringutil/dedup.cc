/*
 * Copies each text when it first appears, using a hash set to recognise repeats.
 */
#include "01_vocab/stringutil/dedup.h"

#include <string_view>
#include <unordered_set>

namespace qv::stringutil {

std::vector<std::string> Deduplicate(std::span<const std::string> in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  // Views into in, which outlives them; no text is copied for the lookup.
  std::unordered_set<std::string_view> seen;
  seen.reserve(in.size());
  for (const std::string& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

}  // namespace qv::stringutil
