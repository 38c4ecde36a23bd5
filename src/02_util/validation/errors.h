// The validation error map.
//
// Errors maps a field's JSON key, a map key's text or a list index in decimal
// to an error, nested to any depth. It is itself an error record: build it,
// then hand it out as an Error (see ToError). Its text form lists the entries
// in ascending key order: "name: cannot be blank; tools: (0: (period: cannot
// be blank.).)." — nested maps are wrapped in parentheses. Its JSON form is an
// object with one member per entry in ascending key order: nested maps become
// nested objects, every other error its text (for coded errors the rendered
// message): {"name":"cannot be blank","tools":{"0":{"period":"cannot be blank"}}}.
//
// Thread safety: a map is built by one task; once handed out as an Error it
// is never changed.
#ifndef QV_02_UTIL_VALIDATION_ERRORS_H_
#define QV_02_UTIL_VALIDATION_ERRORS_H_

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "01_vocab/base/error.h"

namespace qv::validation {

class Errors final : public ErrorRecord {
 public:
  using Map = std::map<std::string, Error>;

  Errors() = default;
  explicit Errors(Map entries) : entries_(std::move(entries)) {}

  std::string Text() const override;
  // The compact JSON text of the map.
  std::string MarshalJSON() const;
  // The JSON object of the map (an entry without an error is null).
  nlohmann::json JSON() const;

  const Map& entries() const { return entries_; }
  Map& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }
  void Set(std::string key, Error err) { entries_[std::move(key)] = std::move(err); }

  // Removes entries without an error; the map as an error when an entry
  // remains, else no error.
  static Error Filter(Map entries);

  // The map as an error (also when empty).
  static Error ToError(Map entries) { return Error(std::make_shared<Errors>(std::move(entries))); }

 private:
  Map entries_;
};

}  // namespace qv::validation

#endif  // QV_02_UTIL_VALIDATION_ERRORS_H_
