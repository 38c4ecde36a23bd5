// The core shared by engine and exchange configurations: identity, times and
// a unique name; the configuration managers' error values; the keyword text
// type String.
//
// Thread safety: Core and String are plain values; the error values are made
// once at start-up and only read.
#ifndef QV_02_UTIL_CONFIGUTIL_CORE_H_
#define QV_02_UTIL_CONFIGUTIL_CORE_H_

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::configutil {

extern const Error ErrInvalidName;   // 400 "invalid name"
extern const Error ErrActiveConfig;  // 403 "operation cannot be performed on an active config"
extern const Error
    ErrNoActiveConfig;               // 403 "operation cannot be performed without an active config"
extern const Error ErrFrozenConfig;  // 403 "the active config is frozen"
extern const Error ErrInvalidScheme;    // 400 "invalid scheme"
extern const Error ErrInvalidFormat;    // 400 "invalid format"
extern const Error ErrInvalidFileType;  // 400 "invalid file type"
// 400 "configuration document too large": input, or what a YAML document's
// aliases expand to, past kMaxDocumentSize.
extern const Error ErrDocumentTooLarge;

// The largest configuration document read, as given and as JSON text:
// hundreds of times any real configuration, and bounds what a YAML alias
// bomb may expand to.
inline constexpr std::size_t kMaxDocumentSize = 4u << 20;

// Undoes what a binding set up.
using CleanUp = std::function<Error(const Context&)>;

// No error when the whole name is one or more ASCII letters, digits, "_", "-"
// or ".", else ErrInvalidName.
Error CheckName(std::string_view name);

// text trimmed of surrounding white space and lower-cased.
std::string CleanString(std::string_view text);

// Keyword text: cleaned whenever it is read, written as it is.
class String {
 public:
  String() = default;
  String(std::string_view text) : value_(CleanString(text)) {}  // NOLINT: reads as text

  // Sets the cleaned text; never fails.
  void UnmarshalText(std::string_view text) { value_ = CleanString(text); }
  const std::string& MarshalText() const { return value_; }
  const std::string& str() const { return value_; }

  friend bool operator==(const String&, const String&) = default;
  friend bool operator==(const String& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

template <class BasicJson>
void to_json(BasicJson& j, const String& s) {
  j = s.str();
}
// Throws the JSON library's type error for a non-text value (decoders catch).
template <class BasicJson>
void from_json(const BasicJson& j, String& s) {
  s.UnmarshalText(j.template get_ref<const std::string&>());
}

struct CoreInput {
  std::string Name;  // "name"
};

struct CoreSummary {
  bool Name = false;
};

struct Core {
  std::string ID;  // 20-character sortable id
  Time CreatedAt;
  Time UpdatedAt;
  Time UsedAt;
  std::string Name;

  Result<CoreSummary> ApplyInput(const CoreInput& in);
  // Whether the name changed. An empty name keeps the current one (and is
  // refused when there is none); the same name is not checked again.
  Result<bool> SetName(std::string_view name);
};

// A new core: a fresh id, and creation, update and use times all equal.
Result<Core> NewCore(std::string_view name);

// {"id","created_at","updated_at","used_at","name"}
void to_json(nlohmann::ordered_json& j, const Core& c);
// Reads the members that are present; a member of the wrong type fails.
Error CoreFromJSON(const nlohmann::json& j, Core& c);

}  // namespace qv::configutil

#endif  // QV_02_UTIL_CONFIGUTIL_CORE_H_
