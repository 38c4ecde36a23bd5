/*
 * Builds a rule that checks the kind of a value first and its text second, with the caller's flag
 * deciding only the empty text.
 */
#include "06_records/exchutil/side_validation.h"

#include "06_records/exchutil/records.h"

namespace qv::exchutil {

const Error ErrInvalidSideType = NewError("invalid side type");

validation::Rule SideValidation(bool empty_allowed) {
  return validation::By([empty_allowed](const validation::Value& v) -> Error {
    if (v.kind() != validation::Kind::kText) return ErrInvalidSideType;
    std::string_view side = v.AsText();
    if (side.empty()) return empty_allowed ? Error() : ErrInvalidSide;
    // Compared as it stands: "BUY" fails here though ParseSide accepts it.
    if (side == SideWord(Side::kBuy) || side == SideWord(Side::kSell)) return Error();
    return ErrInvalidSide;
  });
}

}  // namespace qv::exchutil
