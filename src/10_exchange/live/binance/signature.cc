#include "10_exchange/live/binance/signature.h"

#include "05_http/httpclient/sign.h"

namespace qv::binance {

std::string Signature(std::string_view secret, std::string_view query) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string mac = httpclient::HmacSHA256(secret, query);
  std::string out;
  out.reserve(mac.size() * 2);
  for (unsigned char c : mac) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

}  // namespace qv::binance

namespace qv::binance {

std::string SignedPayload(const std::map<std::string, std::string, std::less<>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (name == "signature") continue;
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

}  // namespace qv::binance
