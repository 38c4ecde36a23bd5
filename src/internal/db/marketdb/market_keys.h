// Canonical texts of the market keys that candle filters take: symbols and
// interval keywords, as the rest of the system writes them.
//
// These follow the shared symbol and interval parsers exactly (trimming,
// case rules, aliases) and are kept here only until the store can use those
// parsers directly.
//
// Thread safety: pure functions.
#ifndef QV_INTERNAL_DB_MARKETDB_MARKET_KEYS_H_
#define QV_INTERNAL_DB_MARKETDB_MARKET_KEYS_H_

#include <optional>
#include <string>
#include <string_view>

namespace qv::marketdb {

// The "_" text of a symbol: "BTC_USDT" for " BTC_USDT " or "BTC/USDT", "BTC"
// for the account-wide symbol "BTC"; nothing for text that is no symbol
// (lower case, inner blanks, other characters, more than one separator).
std::optional<std::string> CanonicalSymbol(std::string_view text);

// The keyword of an interval text, trimmed and lower-cased, singular aliases
// included ("3DAY" gives "3days"); nothing for any other text.
std::optional<std::string_view> CanonicalInterval(std::string_view text);

}  // namespace qv::marketdb

#endif  // QV_INTERNAL_DB_MARKETDB_MARKET_KEYS_H_
