/*
 * Converts client addresses between bytes and text, using inet_ntop and inet_pton. An address that
 * IPText cannot print becomes "<nil>", which ParseIP turns back into an empty address.
 */
#include "04_sql/sessionstore/login_session.h"

#include <arpa/inet.h>

#include <cstring>

namespace qv::sessionstore {

std::string IPText(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN];
  static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kV4Mapped, sizeof(kV4Mapped)) == 0) {
    ip = ip.subspan(12);
  }
  if (ip.size() == 4 && inet_ntop(AF_INET, ip.data(), buf, sizeof(buf))) return buf;
  if (ip.size() == 16 && inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf))) return buf;
  return "<nil>";
}

std::vector<uint8_t> ParseIP(std::string_view text) {
  // The limit counts the terminating zero, so a text that passes fits buf together with the zero
  // that inet_pton needs.
  if (text.size() >= INET6_ADDRSTRLEN) return {};
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t out[16];
  if (inet_pton(AF_INET, buf, out) == 1) return {out, out + 4};
  if (inet_pton(AF_INET6, buf, out) == 1) return {out, out + 16};
  return {};
}

}  // namespace qv::sessionstore
