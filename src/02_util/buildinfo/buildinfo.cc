/*
 * Builds, formats and serialises the description of the running program. Info() feeds the
 * build-time settings through FromSettings once, and IsDevEnv reads that shared value. The two
 * ways in differ in strictness: FromSettings replaces unreadable versions and times with defaults,
 * while BuildInfoFromJSON returns an error for them. String() is composed from the version text
 * and FormattedTimestamp().
 */
#include "02_util/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "02_util/buildinfo/settings.h"

namespace qv::buildinfo {

std::string BuildInfo::String() const {
  return fmt::format("{} {} ({}; {})", Name, Version.String(), Commit, FormattedTimestamp());
}

std::string BuildInfo::VersionName() const {
  return Version.build.empty() ? std::string("unknown") : Version.build.front();
}

std::string BuildInfo::PlainVersion() const {
  // Works on a copy, so the stored version keeps its metadata: "1.0.4-rc.1+aurora" gives
  // "1.0.4-rc.1".
  SemVer plain = Version;
  plain.build.clear();
  return plain.String();
}

std::string BuildInfo::FormattedTimestamp() const {
  CivilTime c = Timestamp.Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute,
                     Timestamp.ZoneAbbrev());
}

BuildInfo FromSettings(std::string_view env, std::string_view name, std::string_view version,
                       std::string_view commit, std::string_view timestamp) {
  BuildInfo info;
  info.Env = env;
  info.Name = name;
  info.Commit = commit;
  // A text that does not parse leaves the default 0.0.0, and likewise the zero time below, so this
  // function cannot fail.
  if (auto v = SemVer::ParseTolerant(version)) info.Version = std::move(*v);
  if (auto t = Time::ParseRFC3339(timestamp)) info.Timestamp = *t;
  return info;
}

const BuildInfo& Info() {
  // A function-local static is initialised on the first call, even when several threads make it at
  // once.
  static const BuildInfo info =
      FromSettings(kBuildEnv, kBuildName, kBuildVersion, kBuildCommit, kBuildTimestamp);
  return info;
}

bool IsDevEnv() { return Info().Env == "dev"; }

void to_json(nlohmann::ordered_json& j, const BuildInfo& info) {
  j = nlohmann::ordered_json{{"env", info.Env},
                             {"name", info.Name},
                             {"version", info.Version.String()},
                             {"commit", info.Commit},
                             {"timestamp", info.Timestamp.FormatRFC3339()}};
}

Result<BuildInfo> BuildInfoFromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(NewError("build info must be an object"));
  BuildInfo info;
  auto text = [&j](const char* key, std::string* out) -> Error {
    auto it = j.find(key);
    // A missing or null key is no error; the field keeps its default.
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return Errorf("build info {} must be a string", key);
    *out = it->get<std::string>();
    return Error();
  };
  // These two are collected as text first, because they still have to be parsed into their own
  // types.
  std::string version, timestamp;
  for (auto [key, out] : {std::pair{"env", &info.Env}, std::pair{"name", &info.Name},
                          std::pair{"commit", &info.Commit}, std::pair{"version", &version},
                          std::pair{"timestamp", &timestamp}}) {
    if (Error err = text(key, out)) return Fail(err);
  }
  if (!version.empty()) {
    // "v1.2" is refused here, although FromSettings reads it as 1.2.0.
    auto v = SemVer::Parse(version);
    if (!v) return Fail(v.error());
    info.Version = std::move(*v);
  }
  if (!timestamp.empty()) {
    auto t = Time::ParseRFC3339(timestamp);
    if (!t) return Fail(t.error());
    info.Timestamp = *t;
  }
  return info;
}

}  // namespace qv::buildinfo
