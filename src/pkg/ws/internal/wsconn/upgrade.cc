/*
 * Finds a handshake header by name, ignoring case, and returns the first match; a missing header
 * and an empty one both give an empty view.
 */
#include "pkg/ws/internal/wsconn/upgrade.h"

#include <algorithm>
#include <cctype>

namespace qv::wsconn {

std::string_view HandshakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

}  // namespace qv::wsconn
