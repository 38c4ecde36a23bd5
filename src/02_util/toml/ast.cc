/*
 * Maps each node kind to the name used in messages, such as the decoder's errors about a kind it
 * does not handle.
 */
#include "02_util/toml/ast.h"

#include <fmt/format.h>

namespace qv::toml {

std::string String(Kind k) {
  switch (k) {
    case Kind::Invalid:
      return "Invalid";
    case Kind::Comment:
      return "Comment";
    case Kind::Key:
      return "Key";
    case Kind::Table:
      return "Table";
    case Kind::ArrayTable:
      return "ArrayTable";
    case Kind::KeyValue:
      return "KeyValue";
    case Kind::Array:
      return "Array";
    case Kind::InlineTable:
      return "InlineTable";
    case Kind::String:
      return "String";
    case Kind::Bool:
      return "Bool";
    case Kind::Float:
      return "Float";
    case Kind::Integer:
      return "Integer";
    case Kind::LocalDate:
      return "LocalDate";
    case Kind::LocalTime:
      return "LocalTime";
    case Kind::LocalDateTime:
      return "LocalDateTime";
    case Kind::DateTime:
      return "DateTime";
  }
  // The switch has no default, so a value outside the enum ends up here: 99 gives "Kind.String()
  // not implemented for '99'".
  return fmt::format("Kind.String() not implemented for '{}'", static_cast<int>(k));
}

}  // namespace qv::toml
