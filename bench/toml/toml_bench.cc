// Decode and encode of a realistic engine configuration: a few hundred keys
// in nested tables and arrays of tables, as generic values and as declared
// records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "02_util/toml/decoder.h"
#include "02_util/toml/encoder.h"

namespace {

// Builds one TOML document in memory and measures four paths over it: decoding and encoding as a
// generic Value, and decoding and encoding as an Engine record. Each record lists its fields in
// kFields, which ties a member pointer to a TOML key; Engine nests the other records so that their
// shape follows the tables in the text. The decoders read the text on each pass, while the
// encoders decode it once before the timed loop and only marshal inside it. Each key written here
// has a matching field, so text and records must change together.
std::string EngineConfig() {
  std::string d;
  // Root keys have to come before the first table header; placed after [server] they would belong
  // to that table.
  d += "name = \"main engine\"\nversion = 3\nenabled = true\ncreated_at = 2024-02-19T11:41:00Z\n";
  d += "\n[server]\nlisten = \"127.0.0.1:8080\"\nrequest_timeout = \"30s\"\ncors = [\"http://a\", "
       "\"http://b\"]\n";
  // TOML allows underscores between digits, so max_rows is the integer 100000.
  d += "\n[database]\npath = \"/var/lib/quorvane/system.db\"\nretention_days = 90\nmax_rows = "
       "100_000\n";
  // The dotted header creates the outer scouts table implicitly, and notify is an inline table,
  // which gives the decoder a second way of writing nested keys.
  d += "\n[scouts.telegram]\ntoken = \"123:abc\"\nchat_ids = [1001, 1002, 1003]\nnotify = { orders "
       "= true, errors = true, cycles = false }\n";
  for (int e = 0; e < 4; e++) {
    std::string n = std::to_string(e);
    d += "\n[[exchanges]]\nname = \"exchange-" + n + "\"\nkind = \"binance\"\nsandbox = false\n";
    d += "fee_rate = 0.001\nsymbols = [\"BTC-USDT\", \"ETH-USDT\", \"SOL-USDT\", \"XRP-USDT\"]\n";
    // A header under exchanges refers to the latest [[exchanges]] element, so limits and retry
    // must follow the exchange they belong to.
    d += "[exchanges.limits]\nrequests_per_minute = 1200\norders_per_second = 10\nweight = 6000\n";
    d += "[exchanges.retry]\nattempts = 5\nbase = \"250ms\"\nmax = \"10s\"\nfactor = 1.6\n";
  }
  // Strategies make up most of the document: each has 10 keys of its own and three tools of five
  // keys, so 25 keys, or 500 over the 20 strategies.
  for (int s = 0; s < 20; s++) {
    std::string n = std::to_string(s);
    // The name is in single quotes, a literal string without escapes, while the other strings use
    // double quotes; both string forms are thus decoded.
    d += "\n[[strategies]]\nid = " + n + "\nname = 'strategy " + n + "'\nsymbol = \"BTC-USDT\"\n";
    d += "interval = \"1h\"\nbudget = 250.50\nstop_loss = -0.05\ntake_profit = 0.12\n";
    d += "max_open = 3\ncooldown = \"15m\"\nactive = true\n";
    for (int t = 0; t < 3; t++) {
      // The double brackets append a tool to the latest strategy, so the tools have to be written
      // before the next [[strategies]] header.
      d += "[[strategies.tools]]\nkind = \"rsi\"\nperiod = 14\nupper = 70.0\nlower = 30.0\n";
      d += "source = { field = \"close\", offset = " + std::to_string(t) + " }\n";
    }
  }
  return d;
}

using qv::record::FieldDecl;
using qv::record::Fields;

struct Server {
  std::string Listen;
  // TOML has no duration type, so the text carries "30s" as a string and the typed decode has to
  // turn it into a Duration.
  qv::Duration RequestTimeout{};
  std::vector<std::string> Cors;
  static constexpr auto kFields =
      Fields(FieldDecl("Listen", "listen", &Server::Listen).TOML("listen"),
             FieldDecl("RequestTimeout", "request_timeout", &Server::RequestTimeout)
                 .TOML("request_timeout"),
             FieldDecl("Cors", "cors", &Server::Cors).TOML("cors"));
};

struct Database {
  std::string Path;
  int32_t RetentionDays = 0;
  int64_t MaxRows = 0;
  static constexpr auto kFields = Fields(
      FieldDecl("Path", "path", &Database::Path).TOML("path"),
      FieldDecl("RetentionDays", "retention_days", &Database::RetentionDays).TOML("retention_days"),
      FieldDecl("MaxRows", "max_rows", &Database::MaxRows).TOML("max_rows"));
};

struct Telegram {
  std::string Token;
  std::vector<int64_t> ChatIDs;
  // A map takes whatever keys the inline table holds, so a further notification kind needs no new
  // field here.
  std::map<std::string, bool> Notify;
  static constexpr auto kFields =
      Fields(FieldDecl("Token", "token", &Telegram::Token).TOML("token"),
             FieldDecl("ChatIDs", "chat_ids", &Telegram::ChatIDs).TOML("chat_ids"),
             FieldDecl("Notify", "notify", &Telegram::Notify).TOML("notify,inline"));
};

// Exists only to mirror the scouts level of the header [scouts.telegram]. The trailing underscore
// keeps the member's name apart from its type's name, and the key comes from the declaration, not
// from the member.
struct Scouts {
  Telegram Telegram_;
  static constexpr auto kFields =
      Fields(FieldDecl("Telegram", "telegram", &Scouts::Telegram_).TOML("telegram"));
};

struct ExchangeLimits {
  int32_t RequestsPerMinute = 0;
  int32_t OrdersPerSecond = 0;
  int32_t Weight = 0;
  static constexpr auto kFields = Fields(
      FieldDecl("RequestsPerMinute", "requests_per_minute", &ExchangeLimits::RequestsPerMinute)
          .TOML("requests_per_minute"),
      FieldDecl("OrdersPerSecond", "orders_per_second", &ExchangeLimits::OrdersPerSecond)
          .TOML("orders_per_second"),
      FieldDecl("Weight", "weight", &ExchangeLimits::Weight).TOML("weight"));
};

struct Retry {
  // The scalars here have initialisers because a plain local Engine would otherwise leave them
  // indeterminate until a key is decoded into them.
  int32_t Attempts = 0;
  qv::Duration Base{};
  qv::Duration Max{};
  double Factor = 0;
  static constexpr auto kFields =
      Fields(FieldDecl("Attempts", "attempts", &Retry::Attempts).TOML("attempts"),
             FieldDecl("Base", "base", &Retry::Base).TOML("base"),
             FieldDecl("Max", "max", &Retry::Max).TOML("max"),
             FieldDecl("Factor", "factor", &Retry::Factor).TOML("factor"));
};

struct Exchange {
  std::string Name;
  std::string Kind;
  bool Sandbox = false;
  // The fee rate is a Decimal while the retry factor is a double, so TOML floats are read into
  // both kinds of target.
  qv::Decimal FeeRate;
  std::vector<std::string> Symbols;
  ExchangeLimits Limits;
  Retry Retry_;
  static constexpr auto kFields =
      Fields(FieldDecl("Name", "name", &Exchange::Name).TOML("name"),
             FieldDecl("Kind", "kind", &Exchange::Kind).TOML("kind"),
             FieldDecl("Sandbox", "sandbox", &Exchange::Sandbox).TOML("sandbox"),
             FieldDecl("FeeRate", "fee_rate", &Exchange::FeeRate).TOML("fee_rate"),
             FieldDecl("Symbols", "symbols", &Exchange::Symbols).TOML("symbols"),
             FieldDecl("Limits", "limits", &Exchange::Limits).TOML("limits"),
             FieldDecl("Retry", "retry", &Exchange::Retry_).TOML("retry"));
};

struct Source {
  std::string Field;
  int32_t Offset = 0;
  static constexpr auto kFields =
      Fields(FieldDecl("Field", "field", &Source::Field).TOML("field"),
             FieldDecl("Offset", "offset", &Source::Offset).TOML("offset"));
};

struct Tool {
  std::string Kind;
  int32_t Period = 0;
  double Upper = 0;
  double Lower = 0;
  // The member is called Src but its key is source; the tag's first part must match the text, and
  // its second marks the field as inline, as the text writes it.
  Source Src;
  static constexpr auto kFields =
      Fields(FieldDecl("Kind", "kind", &Tool::Kind).TOML("kind"),
             FieldDecl("Period", "period", &Tool::Period).TOML("period"),
             FieldDecl("Upper", "upper", &Tool::Upper).TOML("upper"),
             FieldDecl("Lower", "lower", &Tool::Lower).TOML("lower"),
             FieldDecl("Src", "source", &Tool::Src).TOML("source,inline"));
};

struct Strategy {
  int64_t ID = 0;
  std::string Name;
  std::string Symbol;
  qv::Duration Interval{};
  qv::Decimal Budget;
  double StopLoss = 0;
  double TakeProfit = 0;
  int32_t MaxOpen = 0;
  qv::Duration Cooldown{};
  bool Active = false;
  std::vector<Tool> Tools;
  static constexpr auto kFields =
      Fields(FieldDecl("ID", "id", &Strategy::ID).TOML("id"),
             FieldDecl("Name", "name", &Strategy::Name).TOML("name"),
             FieldDecl("Symbol", "symbol", &Strategy::Symbol).TOML("symbol"),
             FieldDecl("Interval", "interval", &Strategy::Interval).TOML("interval"),
             FieldDecl("Budget", "budget", &Strategy::Budget).TOML("budget"),
             FieldDecl("StopLoss", "stop_loss", &Strategy::StopLoss).TOML("stop_loss"),
             FieldDecl("TakeProfit", "take_profit", &Strategy::TakeProfit).TOML("take_profit"),
             FieldDecl("MaxOpen", "max_open", &Strategy::MaxOpen).TOML("max_open"),
             FieldDecl("Cooldown", "cooldown", &Strategy::Cooldown).TOML("cooldown"),
             FieldDecl("Active", "active", &Strategy::Active).TOML("active"),
             FieldDecl("Tools", "tools", &Strategy::Tools).TOML("tools"));
};

struct Engine {
  std::string Name;
  int32_t Version = 0;
  bool Enabled = false;
  // Filled from an unquoted TOML date-time, not from a string as the durations are.
  qv::Time CreatedAt;
  Server Server_;
  Database Database_;
  Scouts Scouts_;
  std::vector<Exchange> Exchanges;
  std::vector<Strategy> Strategies;
  static constexpr auto kFields =
      Fields(FieldDecl("Name", "name", &Engine::Name).TOML("name"),
             FieldDecl("Version", "version", &Engine::Version).TOML("version"),
             FieldDecl("Enabled", "enabled", &Engine::Enabled).TOML("enabled"),
             FieldDecl("CreatedAt", "created_at", &Engine::CreatedAt).TOML("created_at"),
             FieldDecl("Server", "server", &Engine::Server_).TOML("server"),
             FieldDecl("Database", "database", &Engine::Database_).TOML("database"),
             FieldDecl("Scouts", "scouts", &Engine::Scouts_).TOML("scouts"),
             FieldDecl("Exchanges", "exchanges", &Engine::Exchanges).TOML("exchanges"),
             FieldDecl("Strategies", "strategies", &Engine::Strategies).TOML("strategies"));
};

void BM_Decode(benchmark::State& state) {
  std::string doc = EngineConfig();
  for (auto _ : state) {
    // Declared inside the loop so that each pass decodes into an empty value; its construction and
    // destruction are timed as well.
    qv::toml::Value v;
    qv::Error err = qv::toml::Unmarshal(doc, &v);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Throughput is counted over the input text: passes times the size of the document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  qv::toml::Value v;
  // Decoding is setup here, so a failure ends the benchmark before the timed loop starts.
  if (qv::Error err = qv::toml::Unmarshal(EngineConfig(), &v)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = qv::toml::Marshal(v);
    // Throughput of the encoders is counted over the text they produce, whose length can differ
    // from that of the source document. The value does not change between passes, so the last size
    // stands for each pass.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode);

void BM_DecodeTyped(benchmark::State& state) {
  std::string doc = EngineConfig();
  for (auto _ : state) {
    // A new record for each pass, so that the exchange and strategy lists start empty.
    Engine e;
    qv::Error err = qv::toml::UnmarshalStrict(doc, &e);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeTyped);

void BM_EncodeTyped(benchmark::State& state) {
  // Decoded once and then only read, so the loop measures the walk over the declared fields and
  // the writing of text, without any decoding.
  Engine e;
  if (qv::Error err = qv::toml::Unmarshal(EngineConfig(), &e)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = qv::toml::Marshal(e);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeTyped);

}  // namespace

BENCHMARK_MAIN();
