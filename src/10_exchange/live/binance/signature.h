// The signature of a signed Binance request: the lower-case hexadecimal
// HMAC-SHA256, keyed by the API secret, of the form-encoded parameters
// exactly as they are sent (the query before "&signature=").
//
// Over the WebSocket API the signed text is the request's parameters other
// than "signature", sorted by name and written "name=value" joined by "&",
// names and values percent-encoded as UTF-8 bytes (SignedPayload): Binance
// verifies the signature over the encoded text, which differs from the raw
// one only for characters outside A-Z, a-z, 0-9 and "-_.~".
//
// Thread safety: pure functions.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_SIGNATURE_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_SIGNATURE_H_

#include <map>
#include <string>
#include <string_view>

namespace qv::binance {

// 64 characters.
std::string Signature(std::string_view secret, std::string_view query);

// The text a WebSocket API request signs; "signature" is left out.
std::string SignedPayload(const std::map<std::string, std::string, std::less<>>& params);

// RFC 3986 percent-encoding: every byte but the unreserved characters
// becomes "%XX" (upper-case hexadecimal).
std::string PercentEncode(std::string_view text);

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_SIGNATURE_H_
