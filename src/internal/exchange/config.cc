/*
 * Creates raw scheme documents that carry the error for a wrong stored kind.
 */
#include "internal/exchange/config.h"

namespace qv::exchange {

const Error ErrInvalidSchemeDataType = NewError("invalid scheme data type");

std::unique_ptr<Scheme> NewRawScheme() {
  return std::make_unique<sqlutil::RawDocument>(ErrInvalidSchemeDataType);
}

}  // namespace qv::exchange
