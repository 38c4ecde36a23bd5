// Semantic versions (major.minor.patch, pre-release and build metadata).
#ifndef QV_02_UTIL_BUILDINFO_SEMVER_H_
#define QV_02_UTIL_BUILDINFO_SEMVER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"

namespace qv::buildinfo {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  // The full text: "1.0.4-rc.1+aurora".
  std::string String() const;

  // Strict semantic-version text.
  static Result<SemVer> Parse(std::string_view text);
  // Lenient: trims blanks, drops a leading "v", fills a missing minor or
  // patch with 0 and drops leading zeros of the numbers; then strict.
  static Result<SemVer> ParseTolerant(std::string_view text);

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace qv::buildinfo

#endif  // QV_02_UTIL_BUILDINFO_SEMVER_H_
