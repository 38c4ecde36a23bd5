// Shared pieces of the Binance connector's tests: keys, symbols and what a
// connector against the stand-in is made with.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_TEST_UTIL_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_TEST_UTIL_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "05_http/httpclient/client.h"
#include "06_records/asset/asset.h"
#include "06_records/exchutil/adapter.h"
#include "10_exchange/live/binance/config.h"
#include "10_exchange/live/binance/test_server.h"
#include "10_exchange/live/internal/livetest/connector_deps.h"

namespace qv::binance::testing {

// Keys and symbols the tests of this package share.
constexpr char kKey[] = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
constexpr char kSecret[] = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";
inline const asset::Symbol kBTC("BTC", "USDT");
inline const asset::Symbol kETH("ETH", "USDT");
inline Decimal D(std::string_view text) { return Decimal::MustParse(text); }

using live::testing::Deps;
using live::testing::Recorder;

inline Config ConfigFor(const Server& server, std::string key, std::string secret) {
  Config c;
  c.Key = std::move(key);
  c.Secret = std::move(secret);
  c.Options = server.Options();
  return c;
}

}  // namespace qv::binance::testing

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_TEST_UTIL_H_
