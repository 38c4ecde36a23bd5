/*
 * Joins errors by key into one text, such as "a: x; b: (c: y.).", where a nested group keeps its
 * own full stop.
 */
#include "validation/errors.h"

namespace qv::validation {

std::string Errors::Text() const {
  std::string out;
  bool first = true;
  for (const auto& [key, err] : entries_) {
    if (!first) out += "; ";
    first = false;
    out += key;
    out += ": ";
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

Error Errors::Filter(Map entries) {
  // Entries without an error go first, so a map of passes yields no error.
  std::erase_if(entries, [](const auto& kv) { return !kv.second; });
  if (entries.empty()) return Error();
  return ToError(std::move(entries));
}

}  // namespace qv::validation
