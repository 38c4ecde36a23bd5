// Build information: what the running program is.
//
// One value, Info(), exists per process. It is filled from the build-time
// settings on first use and never changes afterwards.
//
// Thread safety: Info() is initialised once (thread-safe) and read-only.
#ifndef QV_02_UTIL_BUILDINFO_BUILDINFO_H_
#define QV_02_UTIL_BUILDINFO_BUILDINFO_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/time.h"
#include "02_util/buildinfo/semver.h"

namespace qv::buildinfo {

struct BuildInfo {
  std::string Env;  // "dev" or "prod"
  std::string Name;
  SemVer Version;
  std::string Commit;
  Time Timestamp;

  // "<name> <full version> (<commit>; <formatted timestamp>)".
  std::string String() const;
  // The release's code name: the first build-metadata identifier, or "unknown".
  std::string VersionName() const;
  // The version without build metadata ("1.0.4", "1.0.4-rc.1").
  std::string PlainVersion() const;
  // "2024-02-19 11:41 UTC": the build time in its own zone.
  std::string FormattedTimestamp() const;

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// Builds the information from setting texts (used at start-up and in tests).
BuildInfo FromSettings(std::string_view env, std::string_view name, std::string_view version,
                       std::string_view commit, std::string_view timestamp);

// The information of this build.
const BuildInfo& Info();
// Whether this is a development build.
bool IsDevEnv();

// JSON: {"env","name","version","commit","timestamp"}; the version is read
// back strictly.
void to_json(nlohmann::ordered_json& j, const BuildInfo& info);
Result<BuildInfo> BuildInfoFromJSON(const nlohmann::ordered_json& j);

}  // namespace qv::buildinfo

#endif  // QV_02_UTIL_BUILDINFO_BUILDINFO_H_
