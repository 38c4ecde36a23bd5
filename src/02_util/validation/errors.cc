/*
 * Renders a map of errors as text or JSON, recursing where an entry is itself an Errors, and
 * builds such maps without their empty entries. The std::map supplies the ascending key order of
 * the text.
 */
#include "02_util/validation/errors.h"

#include <nlohmann/json.hpp>

namespace qv::validation {

std::string Errors::Text() const {
  std::string out;
  bool first = true;
  for (const auto& [key, err] : entries_) {
    if (!first) out += "; ";
    first = false;
    out += key;
    out += ": ";
    // A nested map ends its own text with a period, giving "a: (b: bad.)."; the cast is made on
    // the entry's own record.
    if (err && dynamic_cast<const Errors*>(err.get())) {
      out += '(';
      out += err.Text();
      out += ')';
    } else {
      out += err.Text();
    }
  }
  if (!first) out += '.';
  return out;
}

nlohmann::json Errors::JSON() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, err] : entries_) {
    if (!err) {
      out[key] = nullptr;
    } else if (const auto* nested = dynamic_cast<const Errors*>(err.get())) {
      out[key] = nested->JSON();
    } else {
      out[key] = err.Text();
    }
  }
  return out;
}

std::string Errors::MarshalJSON() const {
  // Keys and texts may come from outside: bad UTF-8 is replaced, never thrown.
  return JSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error Errors::Filter(Map entries) {
  // Empties go first, so a map holding nothing else counts as no error.
  std::erase_if(entries, [](const auto& kv) { return !kv.second; });
  if (entries.empty()) return Error();
  return ToError(std::move(entries));
}

}  // namespace qv::validation
