// Reading a Binance reply or stream message as JSON.
//
// ParseReply's errors never quote the text they read: a reply may carry a
// listen key, and errors travel to logs and crash reports.
//
// Thread safety: a pure function.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_JSON_REPLY_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_JSON_REPLY_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::binance {

Result<nlohmann::json> ParseReply(std::string_view text);

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_JSON_REPLY_H_
