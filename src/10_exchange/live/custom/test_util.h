// Shared pieces of the custom connector's tests: keys, symbols and a
// connector made against the loopback server.
#ifndef QV_10_EXCHANGE_LIVE_CUSTOM_TEST_UTIL_H_
#define QV_10_EXCHANGE_LIVE_CUSTOM_TEST_UTIL_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "05_http/httpclient/client.h"
#include "06_records/asset/asset.h"
#include "06_records/exchutil/adapter.h"
#include "10_exchange/live/custom/config.h"
#include "10_exchange/live/custom/test_server.h"
#include "10_exchange/live/internal/livetest/connector_deps.h"

namespace qv::custom::testing {

// Keys and symbols the tests of this package share.
constexpr char kKey[] = "k3y-public";
constexpr char kSecret[] = "s3cr3t-private";
inline const asset::Symbol kBTC("BTC", "USDT");
inline const asset::Symbol kETH("ETH", "USDT");

using live::testing::Deps;
using live::testing::Recorder;

inline Config ConfigFor(const Server& server, bool stream, std::string key, std::string secret) {
  Config c;
  c.URL.http = server.HTTPURL();
  if (stream) c.URL.ws = server.WSURL();
  c.Key = std::move(key);
  c.Secret = std::move(secret);
  return c;
}

}  // namespace qv::custom::testing

#endif  // QV_10_EXCHANGE_LIVE_CUSTOM_TEST_UTIL_H_
