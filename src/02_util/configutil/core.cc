/*
 * Builds, renames and serialises the identity record shared by configurations, and defines the
 * error values that configuration code returns. A new core runs through NewCore, ApplyInput,
 * SetName and CheckName, so creating and renaming obey the same name rule. CleanString is
 * separate: it normalises keyword texts for String. The only shared state is the set of error
 * constants.
 */
#include "02_util/configutil/core.h"

#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "01_vocab/stringutil/ascii.h"
#include "01_vocab/stringutil/name.h"
#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/member.h"

namespace qv::configutil {

// These are made during start-up, so static initialisers in other source files must not count on
// them being ready.
const Error ErrInvalidName = errutil::NewStatus(400, "invalid name");
const Error ErrActiveConfig =
    errutil::NewStatus(403, "operation cannot be performed on an active config");
const Error ErrNoActiveConfig =
    errutil::NewStatus(403, "operation cannot be performed without an active config");
const Error ErrFrozenConfig = errutil::NewStatus(403, "the active config is frozen");
const Error ErrInvalidScheme = errutil::NewStatus(400, "invalid scheme");
const Error ErrInvalidFormat = errutil::NewStatus(400, "invalid format");
const Error ErrInvalidFileType = errutil::NewStatus(400, "invalid file type");
const Error ErrDocumentTooLarge = errutil::NewStatus(400, "configuration document too large");

namespace {
// Trims Unicode white space too: U+0085, U+00A0 and the U+2000 block, as
// keyword texts may come from any editor.
std::size_t SpaceLen(std::string_view s, bool from_end) {
  static constexpr std::string_view kWide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Must come first: front and back are undefined on an empty view, which an all-blank text
  // becomes.
  if (s.empty()) return 0;
  if (stringutil::IsASCIISpace(from_end ? s.back() : s.front())) return 1;
  for (std::string_view w : kWide) {
    if (from_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

// A missing or null member counts as success and leaves out as it was. The time is assigned only
// after it has parsed, so bad text does not change out either.
Error ReadTime(const nlohmann::json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string())
    return Errorf("json: cannot unmarshal {} into field {}", it->type_name(), key);
  auto t = Time::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return Error();
}
}  // namespace

Error CheckName(std::string_view name) {
  return stringutil::IsName(name) ? Error() : ErrInvalidName;
}

// Trimming moves only the view; the lower-cased copy is made last. For example, two blanks, "On"
// and a tab lose two bytes in front and one behind, and give "on".
std::string CleanString(std::string_view text) {
  while (std::size_t n = SpaceLen(text, false)) text.remove_prefix(n);
  while (std::size_t n = SpaceLen(text, true)) text.remove_suffix(n);
  // Keywords are ASCII; other letters are left as they are.
  return stringutil::ToASCIILower(text);
}

// The name is assigned only after every check has passed, so a refused name leaves the core
// unchanged. With the current name "a", both "" and "a" give false, while "b" gives true.
Result<bool> Core::SetName(std::string_view name) {
  if (name.empty()) {
    if (Name.empty()) return Fail(ErrInvalidName);
    return false;
  }
  if (name == Name) return false;
  if (Error err = CheckName(name)) return Fail(err);
  Name = std::string(name);
  return true;
}

Result<CoreSummary> Core::ApplyInput(const CoreInput& in) {
  auto changed = SetName(in.Name);
  if (!changed) return Fail(changed.error());
  // The update time moves even when the name stays the same, but not when the name is refused.
  UpdatedAt = Now();
  return CoreSummary{*changed};
}

Result<Core> NewCore(std::string_view name) {
  Time now = Now();
  Core c;
  c.ID = NewSortableID();
  c.CreatedAt = now;
  c.UsedAt = now;
  // The fresh core has no name yet, so an empty name fails here instead of keeping a current one.
  if (auto s = c.ApplyInput(CoreInput{std::string(name)}); !s) return Fail(s.error());
  // ApplyInput took its own, later time; this sets it back so that all three times are equal.
  c.UpdatedAt = now;
  return c;
}

void to_json(nlohmann::ordered_json& j, const Core& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["created_at"] = c.CreatedAt.FormatRFC3339();
  j["updated_at"] = c.UpdatedAt.FormatRFC3339();
  j["used_at"] = c.UsedAt.FormatRFC3339();
  j["name"] = c.Name;
}

// Members are read in turn and the first failure ends the reading. Those read earlier keep their
// new values: after a bad updated_at, the id and creation time may already be replaced.
Error CoreFromJSON(const nlohmann::json& j, Core& c) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal {} into a config core", j.type_name());
  if (Error err = jsonutil::ReadString(j, "id", c.ID)) return err;
  if (Error err = ReadTime(j, "created_at", c.CreatedAt)) return err;
  if (Error err = ReadTime(j, "updated_at", c.UpdatedAt)) return err;
  if (Error err = ReadTime(j, "used_at", c.UsedAt)) return err;
  return jsonutil::ReadString(j, "name", c.Name);
}

}  // namespace qv::configutil
