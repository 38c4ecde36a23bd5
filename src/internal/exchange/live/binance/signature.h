// The signature of a signed Binance request: the lower-case hexadecimal
// HMAC-SHA256, keyed by the API secret, of the form-encoded parameters
// exactly as they are sent (the query before "&signature=").
//
// Thread safety: a pure function.
#ifndef QV_INTERNAL_EXCHANGE_LIVE_BINANCE_SIGNATURE_H_
#define QV_INTERNAL_EXCHANGE_LIVE_BINANCE_SIGNATURE_H_

#include <string>
#include <string_view>

namespace qv::binance {

// 64 characters.
std::string Signature(std::string_view secret, std::string_view query);

}  // namespace qv::binance

#endif  // QV_INTERNAL_EXCHANGE_LIVE_BINANCE_SIGNATURE_H_
