/*
 * Builds the query text that is signed and the hex HMAC-SHA256 over it. SignedPayload encodes and
 * joins the parameters, and Signature takes such text with the secret.
 */
#include "10_exchange/live/binance/signature.h"

#include "05_http/httpclient/sign.h"

namespace qv::binance {

std::string Signature(std::string_view secret, std::string_view query) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string mac = httpclient::HmacSHA256(secret, query);
  std::string out;
  out.reserve(mac.size() * 2);
  // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15, not a negative one; 0xaf
  // gives "af".
  for (unsigned char c : mac) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

}  // namespace qv::binance

namespace qv::binance {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte: a space becomes "%20", a two-byte UTF-8 character two escapes.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string SignedPayload(const std::map<std::string, std::string, std::less<>>& params) {
  std::string out;
  // The map yields names in sorted order: b=2 and a="x y" give "a=x%20y&b=2".
  for (const auto& [name, value] : params) {
    if (name == "signature") continue;
    if (!out.empty()) out += '&';
    out += PercentEncode(name) + "=" + PercentEncode(value);
  }
  return out;
}

}  // namespace qv::binance
