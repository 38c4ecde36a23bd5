/*
 * Makes raw scheme documents that carry this package's own error for unsupported data.
 */
#include "internal/engine/config/config.h"

namespace qv::config {

const Error ErrInvalidSchemeDataType = NewError("invalid scheme data type");

std::unique_ptr<Scheme> NewRawScheme() {
  return std::make_unique<sqlutil::RawDocument>(ErrInvalidSchemeDataType);
}

}  // namespace qv::config
