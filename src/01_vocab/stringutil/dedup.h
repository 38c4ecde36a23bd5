// Text list helpers.
#ifndef QV_01_VOCAB_STRINGUTIL_DEDUP_H_
#define QV_01_VOCAB_STRINGUTIL_DEDUP_H_

#include <span>
#include <string>
#include <vector>

namespace qv::stringutil {

// The distinct texts of in, in the order of their first occurrence.
std::vector<std::string> Deduplicate(std::span<const std::string> in);

}  // namespace qv::stringutil

#endif  // QV_01_VOCAB_STRINGUTIL_DEDUP_H_
