/*
 * Starts a server with its real components, drives it as a client would and takes it down again.
 * The constructor builds upward from the databases, hands the parts over in a Services value and
 * binds a free port, which Call and Dial then use. Two threads run beside the test, one taking the
 * state's signals and one serving requests. Cookies come from real logins made through Call, while
 * the Add functions write straight to the system database. The destructor closes the server first
 * and the databases last.
 */
#include "11_remote/remote/remotetest/env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "05_http/httpclient/sign.h"
#include "05_http/wsutil/close_error.h"
#include "06_records/exchange/config.h"
#include "08_storage/systemdb/root_user.h"
#include "09_beast/webserver/test_client.h"

namespace qv::remote::testing {

nlohmann::json Reply::JSON() const {
  // Exceptions are off, so a body that is no JSON, an empty one included, reads as null.
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

std::string Reply::Header(const std::string& lower_name) const {
  // Names are stored in lower case and matched exactly. An absent header and an empty one look
  // alike here; HasHeader tells them apart.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Env::Env(EnvOptions o) {
  db::Options dbo;
  dbo.System.LocalFile = dir.File("quorvane-system.db");
  dbo.Market.LocalFile = dir.File("quorvane-market.db");
  metricutil::Factory factory(o.metrics ? &registry : nullptr);
  // Exchange schemes are read typed, by the readers the exchange manager
  // gets too.
  market = std::make_shared<exchtest::FakeAdapter>();
  kinds = MarketKinds(market);
  dbo.System.exchange_scheme = exchange_scheme::SchemeMaker(kinds);
  dbo.System.engine_scheme = [] { return config::NewSchemeDocument(); };
  dbo.System.MaxUnarchivedOrders = o.max_unarchived_orders;
  // ASSERT macros cannot be used in a constructor, so a failed step records the failure and
  // returns. Members set later then stay null, which is why the destructor tests each one before
  // closing it.
  auto opened = db::New(factory, logutil::Logger(), std::move(dbo));
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    return;
  }
  dbs = std::move(*opened);
  system = dbs->System();

  std::tie(logs, logger) = log::New(system, dir.File("quorvane.log"), o.verbosity, false);
  // The pipeline stores into the system database and so needs it open first. The databases
  // therefore start with an empty logger and get the real one here.
  dbs->SetLogger(logger);

  state = std::make_shared<control::State>(logger.With({{"component", "state controller"}}));
  // The main loop: takes every signal.
  loop_ = std::jthread([st = state](std::stop_token stop) {
    // Requesting a stop cancels ctx, which is passed to Select so that a wait without signals can
    // end. The loop's own stop check would not be reached while Select is blocking.
    auto [ctx, cancel] = WithCancel(Context());
    std::stop_callback cb(stop, cancel);
    while (!stop.stop_requested()) {
      if (control::Select(ctx, {st->StartCh(), st->StopCh(), st->ShutDownCh()}) < 0) break;
    }
  });
  cycles = std::make_shared<cycle::Manager>(factory, system,
                                            logger.With({{"component", "cycle manager"}}));
  auto client = httpclient::New(5 * kSecond);
  manager = exchange::NewManager(system, dbs->Market(), factory, client,
                                 logger.With({{"component", "exchange manager"}}), kinds);
  exchanges = std::make_shared<ExchangesUnderTest>(manager);
  broker = std::dynamic_pointer_cast<exchutil::EventBroker>(manager->Events());
  hub = std::make_shared<scout::Hub>(logger.With({{"component", "scout hub"}}), client);
  configs = std::make_shared<config::Manager>(logger.With({{"component", "config manager"}}),
                                              system, hub, manager->Events());
  engine = std::make_shared<EngineConfigsUnderTest>(configs);

  Services s;
  s.client = client;
  s.stores = DB::Of(system);
  if (o.sessions) {
    session_wrapper_ = o.sessions(system->SessionStore());
    // The server gets a bare pointer; session_wrapper_ keeps the object alive, and the destructor
    // resets the server before that member goes.
    s.stores.sessions = session_wrapper_.get();
  }
  s.engine_configs = engine;
  s.exchanges = exchanges;
  s.exchange_kinds = kinds;
  s.logs = logs;
  s.state = state;
  s.cycles = cycles;
  s.metrics = factory;
  // The server reads time from Env's manual clock, which a test can move.
  s.clock = &clock;
  Options opts;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  opts.Port = 0;
  opts.Secure = o.secure;
  opts.io_threads = o.io_threads;
  auto made = NewServer(opts, std::move(s), logger);
  if (!made) {
    ADD_FAILURE() << made.error().Text();
    return;
  }
  server = std::move(*made);
  // Binding happens before the listener thread starts, so the port is already known when the
  // constructor returns.
  if (Error err = server->Bind()) {
    ADD_FAILURE() << err.Text();
    return;
  }
  std::string address = server->Address();
  port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  // An Error converts to true when something went wrong, so EXPECT_FALSE demands a clean end of
  // Listen.
  listener_ = std::thread([srv = server.get()] { EXPECT_FALSE(srv->Listen()); });
}

Env::~Env() {
  if (server) {
    EXPECT_FALSE(server->Close());
  }
  // The thread uses a bare pointer to the server, so it must be joined after Close and before the
  // reset.
  if (listener_.joinable()) listener_.join();
  server.reset();
  // Newest first: the configuration manager's bindings hold broker
  // subscriptions of the exchange manager.
  if (configs) {
    EXPECT_FALSE(configs->Close());
  }
  if (hub) {
    EXPECT_FALSE(hub->Close());
  }
  if (manager) {
    EXPECT_FALSE(manager->Close());
  }
  if (cycles) cycles->Close();
  if (state) state->Close();
  // Assigning an empty jthread asks the old one to stop and joins it, so the loop is gone before
  // the logs and databases close.
  loop_ = std::jthread();
  if (logs) {
    EXPECT_FALSE(logs->Close());
  }
  // The databases log through the pipeline, which stores into them: let go
  // of that circle before both go.
  if (dbs) dbs->SetLogger(logutil::Logger());
  if (dbs) {
    EXPECT_FALSE(dbs->Close());
  }
}

Reply Env::Call(const std::string& method, const std::string& target, const std::string& body,
                const Headers& headers) {
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // These methods send their length even without a body. An empty PATCH thus arrives as a complete
  // request with Content-Length 0, and the answer comes from reading the body.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  auto raw = webserver::testing::Exchange(port_, req);
  Reply r;
  r.status = raw.status;
  r.body = raw.body;
  r.headers = raw.headers;
  return r;
}

user::User Env::AddUser(const std::string& name, int64_t perms) {
  user::Input in;
  in.Name = name;
  in.Password = kPassword;
  in.Permissions = user::Permissions(perms);
  auto u = user::User::New(in);
  if (!u) {
    // A user without permissions, as the command line can make one.
    in.Permissions = user::Permissions(user::Permissions::kLogsRead);
    u = user::User::New(in);
    // Replaces the borrowed logs-read bit before the user is stored, so perms of 0 are stored as
    // 0.
    u->Permissions = user::Permissions(perms);
  }
  EXPECT_FALSE(system->CreateUser(Context(), *u));
  return *u;
}

std::string Env::LogIn(const std::string& name, const std::string& password, bool long_session,
                       const std::string& agent) {
  nlohmann::json body = {{"name", name}, {"password", password}, {"long_session", long_session}};
  Reply r = Call("POST", "/api/auth", body.dump(), {{"User-Agent", agent}});
  if (r.status != 200) return "";
  std::string cookie = r.Header("set-cookie");
  // Keeps the name and value and drops the attributes: "session=abc; Path=/" becomes
  // "session=abc", ready to be sent back as a Cookie header.
  return cookie.substr(0, cookie.find(';'));
}

std::string Env::CookieWith(int64_t perms) {
  // The counter rises before use, giving "user1", "user2" and so on, so repeated calls in one Env
  // do not clash.
  std::string name = "user" + std::to_string(++users_);
  AddUser(name, perms);
  return LogIn(name);
}

std::string Env::RootCookie() { return LogIn("admin", systemdb::InitialRootPassword()); }

std::string Env::Basic(const std::string& name, const std::string& password) {
  return "Basic " + httpclient::Base64Encode(name + ":" + password);
}

Headers Env::WithCookie(const std::string& cookie, const std::string& agent) {
  // The agent is sent along because a login is bound to the system and browser read from it. The
  // default here is the same as LogIn's; a test that logs in with another agent must pass it here
  // too.
  return {{"Cookie", cookie}, {"User-Agent", agent}};
}

Result<std::unique_ptr<wsserver::testing::Peer>> Env::Dial(const Headers& headers) {
  return wsserver::testing::Peer::Dial("ws://127.0.0.1:" + std::to_string(port_) + "/api/ws",
                                       headers);
}

bool Env::Subscribe(wsserver::testing::Peer& p, const std::string& topic, uint64_t id) {
  if (p.Send(nlohmann::json{{"id", id}, {"topic", "sub~" + topic}}.dump())) return false;
  // A topic the connection already follows (the version ping's timer, say)
  // may publish before the acknowledgement is queued: skip publications.
  for (int skipped = 0; skipped < 64; ++skipped) {
    nlohmann::json msg = NextMessage(p);
    // Covers both failures of NextMessage: null when nothing came and a discarded value when the
    // text was no JSON.
    if (!msg.is_object()) return false;
    // The first message with an id is taken as the answer; another id or a missing "success"
    // counts as failure.
    if (msg.contains("id"))
      return msg.value("id", uint64_t{0}) == id && msg.value("success", false);
    if (!msg.value("topic", std::string()).starts_with("pub~")) return false;
  }
  return false;
}

nlohmann::json NextMessage(wsserver::testing::Peer& p) {
  auto text = p.Next();
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

bool ClosedByServer(wsserver::testing::Peer& p) {
  Error end = p.End();
  // Only close status 1000 counts. A connection that ended with another status gives false.
  return wsutil::IsStatus(end, {1000});
}

// Id 99 differs from Subscribe's default of 1, so the answer to an earlier subscription is not
// mistaken for this one. The connection follows the topic afterwards.
bool StillOpen(wsserver::testing::Peer& p) { return Env::Subscribe(p, "ping@version", 99); }

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  // Two digits for each byte, so 10 becomes "0a" and the result is 64 characters long.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string Env::AddPaperConfig(const std::string& name) {
  // The scheme needs the kinds to read its nested "source", so they are given before the JSON is
  // parsed.
  auto scheme = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
  Error err = scheme->UnmarshalJSON(
      R"({"type":"paper","positions":{"USDT":{"quantity":"1000"}},"cash":{"asset":"USDT","quantity":"1000"},)"
      R"("source":{"type":"binance","key":"k","secret":"s3cret"}})");
  EXPECT_FALSE(err) << err.Text();
  auto c = exchange_scheme::New(name, scheme, std::nullopt);
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(system->CreateExchangeConfig(Context(), *c));
  return c->ID;
}

nlohmann::json Env::EngineScheme(const std::vector<std::string>& lineup, const std::string& token,
                                 bool limited) {
  nlohmann::json scheme = nlohmann::json::parse(R"({
    "engine": {"cycle": {"cooldown": "1s"}, "symbol": {"default": {"exec": ["s"]}}},
    "strategies": {"s": {"candle_interval": "1min",
                         "tools": [{"type": "placeholder", "permit": true}],
                         "outcomes": [{"type": "placeholder"}]}}
  })");
  // Set even when no symbols are given, so the scheme then has an empty object here. A symbol
  // listed twice ends up as one key.
  scheme["engine"]["symbol"]["lineup"] = nlohmann::json::object();
  for (const std::string& s : lineup) scheme["engine"]["symbol"]["lineup"][s] = true;
  if (limited) scheme["engine"]["symbol"]["default"]["max_cycles"] = 1;
  // Without a token the "scouts" key is left out entirely. The nested braces build {"telegram":
  // {"token": ...}}.
  if (!token.empty()) scheme["scouts"] = {{"telegram", {{"token", token}}}};
  return scheme;
}

std::string Env::AddEngineConfig(const std::string& name, const std::vector<std::string>& lineup,
                                 const std::string& token, bool limited) {
  // Passes the JSON through the configuration's own reader, so a mistake in the scheme shows up
  // here and not later in the server.
  auto in =
      config::InputFromJSON({{"name", name}, {"scheme", EngineScheme(lineup, token, limited)}});
  EXPECT_TRUE(in) << in.error().Text();
  auto c = config::New(name, in->Scheme);
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(system->CreateEngineConfig(Context(), *c));
  return c->ID;
}

}  // namespace qv::remote::testing
