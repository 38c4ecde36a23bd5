// The exchange records kept in the market database and sent to clients
// (candles and tickers) and the reading of Binance replies and stream
// messages as JSON: a record that reads writes JSON that reads back to the
// same record and the same JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/ticker.h"
#include "10_exchange/live/binance/json_reply.h"
#include "fuzz/fuzz_support.h"

namespace {

template <class Record, class Read>
void RoundTrip(const nlohmann::json& j, Read read, const char* what) {
  auto record = read(j);
  if (!record) {
    (void)record.error().Text();
    return;
  }
  nlohmann::ordered_json out = *record;
  const std::string text = out.dump();
  auto again = read(nlohmann::json::parse(text));
  if (!again) qv::fuzz::Fail(what, "does not read back: " + again.error().Text() + "\n" + text);
  if (!(*again == *record)) qv::fuzz::Fail(what, "reads back changed: " + text);
  nlohmann::ordered_json second = *again;
  if (second.dump() != text) qv::fuzz::Fail(what, "JSON is not stable: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  if (auto reply = qv::binance::ParseReply(text); !reply) (void)reply.error().Text();
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  RoundTrip<qv::chartutil::Candle>(
      j, [](const nlohmann::json& v) { return qv::chartutil::CandleFromJSON(v); }, "candle");
  RoundTrip<qv::chartutil::Ticker>(
      j, [](const nlohmann::json& v) { return qv::chartutil::TickerFromJSON(v); }, "ticker");
  return 0;
}
