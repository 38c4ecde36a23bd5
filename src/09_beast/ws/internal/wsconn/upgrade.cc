/*
 * Finds a header by scanning in received order; the returned view points into the request, which
 * must outlive it.
 */
#include "09_beast/ws/internal/wsconn/upgrade.h"

#include "01_vocab/stringutil/ascii.h"

namespace qv::wsconn {

std::string_view HandshakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (stringutil::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace qv::wsconn
