/*
 * Turns the index of the alternative held in v_ into a word, so the table must keep that order.
 */
#include "toml/value.h"

namespace qv::toml {

std::string_view Value::KindName() const {
  static constexpr std::string_view kNames[] = {
      "nothing", "table",    "array",          "string",     "integer",    "float",
      "boolean", "datetime", "datetime-local", "date-local", "time-local", "number"};
  return kNames[v_.index()];
}

}  // namespace qv::toml
