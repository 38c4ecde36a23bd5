/*
 * Reads and writes semantic versions. Parse is the single strict path: it cuts off build metadata,
 * then the pre-release part, and reads three numbers from what is left. ParseTolerant only
 * rewrites its input into normal form and hands it to Parse, so both accept the same identifiers.
 * String() puts the parts back together in the order Parse took them off.
 */
#include "02_util/buildinfo/semver.h"

#include <charconv>

namespace qv::buildinfo {
namespace {

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads s, one part of the version; whole is the full text, quoted in the error. "0" passes but
// "01" does not.
Result<uint64_t> ParseNumber(std::string_view s, std::string_view whole) {
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0')) {
    return Fail(Errorf("invalid semantic version {:?}", whole));
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone do not guarantee success: a number too large for uint64_t makes from_chars report
  // an error.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Fail(Errorf("invalid semantic version {:?}", whole));
  }
  return v;
}

// Splits on '.', refusing empty or malformed identifiers.
Result<std::vector<std::string>> ParseIdents(std::string_view s, bool numeric_rule,
                                             std::string_view whole) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // After a trailing dot start equals s.size(), which substr allows; the identifier is then
    // empty and refused.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return Fail(Errorf("invalid semantic version {:?}", whole));
    for (char c : id) {
      if (!IsIdentChar(c)) return Fail(Errorf("invalid semantic version {:?}", whole));
    }
    // Pre-release identifiers of digits only may not have leading zeros: "01" fails, "0" and "0a"
    // pass. Build metadata is read without this rule.
    if (numeric_rule && AllDigits(id) && id.size() > 1 && id[0] == '0') {
      return Fail(Errorf("invalid semantic version {:?}", whole));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::string SemVer::String() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); i++) {
    out += i == 0 ? "-" : ".";
    out += pre[i];
  }
  for (size_t i = 0; i < build.size(); i++) {
    out += i == 0 ? "+" : ".";
    out += build[i];
  }
  return out;
}

Result<SemVer> SemVer::Parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The "+" must be handled before the "-", because build metadata may itself contain dashes: in
  // "1.0.0+a-b" the whole "a-b" is metadata.
  size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = ParseIdents(rest.substr(plus + 1), false, text);
    if (!build) return Fail(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first dash ends the numbers; later ones belong to identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre = ParseIdents(rest.substr(dash + 1), true, text);
    if (!pre) return Fail(pre.error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  size_t d1 = rest.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) {
    return Fail(Errorf("invalid semantic version {:?}", text));
  }
  auto major = ParseNumber(rest.substr(0, d1), text);
  auto minor = ParseNumber(rest.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = ParseNumber(rest.substr(d2 + 1), text);
  if (!major) return Fail(major.error());
  if (!minor) return Fail(minor.error());
  if (!patch) return Fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Result<SemVer> SemVer::ParseTolerant(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // Only the part before the suffix is loosened; "1.2-beta+x" splits into "1.2" and "-beta+x", and
  // the suffix goes to Parse unchanged.
  size_t tail = s.find_first_of("-+");
  std::string_view core = s.substr(0, tail);
  std::string_view suffix = tail == std::string_view::npos ? std::string_view() : s.substr(tail);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = core.find('.', start);
    std::string part(core.substr(start, dot == std::string_view::npos ? core.npos : dot - start));
    // Strips leading zeros but keeps one digit: "002" becomes "2" and "00" becomes "0". Empty or
    // non-numeric parts stay as they are, for Parse to refuse.
    if (AllDigits(part)) {
      size_t nz = part.find_first_not_of('0');
      part = nz == std::string::npos ? "0" : part.substr(nz);
    }
    parts.push_back(std::move(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return Fail(Errorf("invalid semantic version {:?}", text));
  while (parts.size() < 3) parts.push_back("0");
  // Missing numbers are "0" by now, so "v1.2" arrives here as "1.2.0". An error from Parse quotes
  // this rewritten text.
  std::string normal = parts[0] + "." + parts[1] + "." + parts[2] + std::string(suffix);
  return Parse(normal);
}

}  // namespace qv::buildinfo
