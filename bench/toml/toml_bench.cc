// Decode and encode of a realistic engine configuration: a few hundred keys
// in nested tables and arrays of tables.
#include <benchmark/benchmark.h>

#include <string>

#include "toml/decoder.h"
#include "toml/encoder.h"

namespace {

std::string EngineConfig() {
  std::string d;
  d += "name = \"main engine\"\nversion = 3\nenabled = true\ncreated_at = 2024-02-19T11:41:00Z\n";
  d += "\n[server]\nlisten = \"127.0.0.1:8080\"\nrequest_timeout = \"30s\"\ncors = [\"http://a\", "
       "\"http://b\"]\n";
  d += "\n[database]\npath = \"/var/lib/quorvane/system.db\"\nretention_days = 90\nmax_rows = "
       "100_000\n";
  d += "\n[scouts.telegram]\ntoken = \"123:abc\"\nchat_ids = [1001, 1002, 1003]\nnotify = { orders "
       "= true, errors = true, cycles = false }\n";
  for (int e = 0; e < 4; e++) {
    std::string n = std::to_string(e);
    d += "\n[[exchanges]]\nname = \"exchange-" + n + "\"\nkind = \"binance\"\nsandbox = false\n";
    d += "fee_rate = 0.001\nsymbols = [\"BTC-USDT\", \"ETH-USDT\", \"SOL-USDT\", \"XRP-USDT\"]\n";
    d += "[exchanges.limits]\nrequests_per_minute = 1200\norders_per_second = 10\nweight = 6000\n";
    d += "[exchanges.retry]\nattempts = 5\nbase = \"250ms\"\nmax = \"10s\"\nfactor = 1.6\n";
  }
  for (int s = 0; s < 20; s++) {
    std::string n = std::to_string(s);
    d += "\n[[strategies]]\nid = " + n + "\nname = 'strategy " + n + "'\nsymbol = \"BTC-USDT\"\n";
    d += "interval = \"1h\"\nbudget = 250.50\nstop_loss = -0.05\ntake_profit = 0.12\n";
    d += "max_open = 3\ncooldown = \"15m\"\nactive = true\n";
    for (int t = 0; t < 3; t++) {
      d += "[[strategies.tools]]\nkind = \"rsi\"\nperiod = 14\nupper = 70.0\nlower = 30.0\n";
      d += "source = { field = \"close\", offset = " + std::to_string(t) + " }\n";
    }
  }
  return d;
}

void BM_Decode(benchmark::State& state) {
  std::string doc = EngineConfig();
  for (auto _ : state) {
    qv::toml::Value v;
    qv::Error err = qv::toml::Unmarshal(doc, &v);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  qv::toml::Value v;
  if (qv::Error err = qv::toml::Unmarshal(EngineConfig(), &v)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = qv::toml::Marshal(v);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode);

}  // namespace

BENCHMARK_MAIN();
