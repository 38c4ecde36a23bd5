// A whole remote access server on 127.0.0.1 for the server's tests: real
// system and market database files in a temporary folder, the real log
// pipeline, state controller, cycle manager, engine configuration manager
// and exchange manager (trading on paper exchanges over a scripted market
// adapter), and a main loop that takes every signal.
//
// Calls go over real sockets: Call sends one HTTP/1.1 request on a fresh
// connection; Dial opens a WebSocket connection.
//
// Thread safety: use an Env from the test's thread; its components take
// calls from anywhere.
#ifndef QV_11_REMOTE_REMOTE_REMOTETEST_ENV_H_
#define QV_11_REMOTE_REMOTE_REMOTETEST_ENV_H_

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/manual_clock.h"
#include "02_util/metricutil/registry.h"
#include "04_sql/dbutil/test_util.h"
#include "06_records/control/state.h"
#include "06_records/cycle/manager.h"
#include "06_records/log/manager.h"
#include "06_records/user/user.h"
#include "08_storage/db/db.h"
#include "09_beast/ws/wsserver/test_peer.h"
#include "11_remote/remote/remotetest/fakes.h"
#include "11_remote/remote/server.h"

namespace qv::remote::testing {

inline constexpr char kPassword[] = "Passw0rd!";
inline constexpr char kChrome[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr char kFirefox[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0";

struct Reply {
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased

  nlohmann::json JSON() const;
  // {"message": ...} of an error answer.
  std::string Message() const { return JSON().value("message", ""); }
  std::string Header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct EnvOptions {
  bool metrics = false;  // a registry of the server's own
  bool secure = false;
  int verbosity = 3;                   // of the log pipeline
  uint64_t max_unarchived_orders = 0;  // retention of the system database
  std::size_t io_threads = 0;          // of the HTTP server; 0: its default
  // Stands in for the system database's session store when set.
  std::function<std::shared_ptr<sessionstore::SessionStore>(sessionstore::SessionStore& real)>
      sessions{};
};

class Env {
 public:
  explicit Env(EnvOptions o = {});
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  uint16_t port() const { return port_; }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const Headers& headers = {});

  // A user in the store with the password kPassword.
  user::User AddUser(const std::string& name, int64_t perms);
  // "session=<value>" of a login, or "" when it failed.
  std::string LogIn(const std::string& name, const std::string& password = kPassword,
                    bool long_session = false, const std::string& agent = kChrome);
  // A new user with perms, logged in: its cookie header value.
  std::string CookieWith(int64_t perms);
  std::string RootCookie();
  // The Authorization header value of Basic credentials.
  static std::string Basic(const std::string& name, const std::string& password);
  // Headers of a browser request with a cookie.
  static Headers WithCookie(const std::string& cookie, const std::string& agent = kChrome);

  Result<std::unique_ptr<wsserver::testing::Peer>> Dial(const Headers& headers);
  // Subscribes and returns the acknowledgement's "success"; publications
  // that come before it are skipped.
  static bool Subscribe(wsserver::testing::Peer& p, const std::string& topic, uint64_t id = 1);

  // A stored exchange configuration of a paper exchange over the market
  // adapter ("binance" source); its id.
  std::string AddPaperConfig(const std::string& name);
  // A stored engine configuration whose line-up symbols all run one
  // strategy of a permitting placeholder tool (max_cycles 1 each when
  // limited); its id.
  std::string AddEngineConfig(const std::string& name, const std::vector<std::string>& lineup,
                              const std::string& token = "", bool limited = false);
  // Its scheme JSON.
  static nlohmann::json EngineScheme(const std::vector<std::string>& lineup,
                                     const std::string& token = "", bool limited = false);

  dbutil::testing::TempDir dir;
  // The server's clock (of the login back-off).
  ManualClock clock;
  metricutil::Registry registry;
  std::unique_ptr<db::DB> dbs;
  std::shared_ptr<dbproxy::SystemDBProxy> system;
  std::shared_ptr<log::Manager> logs;
  logutil::Logger logger;
  std::shared_ptr<control::State> state;
  std::shared_ptr<cycle::Manager> cycles;
  std::shared_ptr<scout::Hub> hub;  // without Telegram
  std::shared_ptr<config::Manager> configs;
  std::shared_ptr<EngineConfigsUnderTest> engine;  // the manager as the server sees it
  // The outside exchange every configuration's connector is.
  std::shared_ptr<exchtest::FakeAdapter> market;
  std::shared_ptr<const exchange_scheme::ProducerKinds> kinds;
  std::shared_ptr<exchange::Manager> manager;
  std::shared_ptr<ExchangesUnderTest> exchanges;  // the manager as the server sees it
  // The manager's event broker, for publishing as a connector would.
  std::shared_ptr<exchutil::EventBroker> broker;
  std::unique_ptr<Server> server;

 private:
  std::shared_ptr<sessionstore::SessionStore> session_wrapper_;
  std::jthread loop_;
  std::thread listener_;
  uint16_t port_ = 0;
  int users_ = 0;
};

// Waits (up to 10 s) for the next message of a connection and parses it;
// null when none came.
nlohmann::json NextMessage(wsserver::testing::Peer& p);
// Whether the server closed the connection with a normal closure (waits up
// to 10 s).
bool ClosedByServer(wsserver::testing::Peer& p);
// Whether the connection still answers a subscription.
bool StillOpen(wsserver::testing::Peer& p);
// The lower-case hex SHA-256 of a text.
std::string SHA256Hex(std::string_view text);

}  // namespace qv::remote::testing

#endif  // QV_11_REMOTE_REMOTE_REMOTETEST_ENV_H_
