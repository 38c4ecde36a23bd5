/*
 * Builds signed request headers. The time, method, path and body are joined into one message,
 * which goes through HMAC-SHA256 and then Base64, using OpenSSL for both. AddSignHeaders takes the
 * path from the request's URL, has SignHeaders build the set and copies it onto the request.
 */
#include "05_http/httpclient/sign.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "01_vocab/stringutil/ascii.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpclient/url.h"

namespace qv::httpclient {

std::string HmacSHA256(std::string_view key, std::string_view message) {
  // Sized for the largest digest OpenSSL has; len comes back as 32 for SHA-256, and just that many
  // bytes are returned.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Base64Encode(std::string_view data) {
  // Four characters for every started group of three bytes: 1 byte gives 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? stringutil::ASCIIUpper(c) : stringutil::ASCIILower(c);
    // The letter after a dash starts a new word, so "x-MBX-apikey" becomes "X-Mbx-Apikey".
    upper = c == '-';
  }
  return out;
}

std::string Sign(const Time& t, std::string_view method, std::string_view path,
                 std::string_view secret, std::string_view body) {
  // With no separators the order is all that fixes the message, for example
  // "1700000000POST/api/orders" followed by the body. The body is appended as raw bytes and not
  // formatted.
  std::string message = fmt::format("{}{}{}", t.Unix(), method, path);
  message.append(body);
  return Base64Encode(HmacSHA256(secret, message));
}

Header SignHeaders(std::string_view prefix, std::string_view method, std::string_view path,
                   std::string_view key, std::string_view secret, std::string_view body) {
  std::string p(prefix);
  for (char& c : p) c = stringutil::ASCIIUpper(c);
  // The clock is read once, so that the timestamp header and the signature use the same second;
  // two readings could fall on either side of a tick and the signature would not match.
  Time t = Now();
  Header h;
  h.Set(CanonicalHeaderKey(p + "-TIMESTAMP"), std::to_string(t.Unix()));
  if (!key.empty()) h.Set(CanonicalHeaderKey(p + "-KEY"), key);
  if (!secret.empty()) {
    h.Set(CanonicalHeaderKey(p + "-SIGNATURE"), Sign(t, method, path, secret, body));
  }
  return h;
}

void AddSignHeaders(Request& req, std::string_view prefix, std::string_view key,
                    std::string_view secret, std::string_view body) {
  // URLPath percent-decodes, so "/a%20b" is signed as "/a b"; the query is not part of it.
  std::string path = URLPath(req.url);
  Header h = SignHeaders(prefix, req.method, path, key, secret, body);
  for (const auto& [name, value] : h.fields()) req.header.Set(name, value);
}

}  // namespace qv::httpclient
