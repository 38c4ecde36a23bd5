// A user's web hook on 127.0.0.1 for the tests of the custom tool and the
// custom outcome: it checks the signed headers of every request against
// the secret it was given (401 when they do not hold, or when the JSON
// content headers are missing) and otherwise answers with the reply set.
//
//   tooltest::WebHook hook("s3cr3t");
//   hook.Reply(204, "");
//   ... run a node whose "url" is hook.URL("/notify") ...
//   EXPECT_EQ(hook.Requests()[0].body, R"(["BTC_USDT"])");
//
// Thread safety: Reply, Requests and Clear may be called while the server
// runs handlers on its own threads.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_WEB_HOOK_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_WEB_HOOK_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "09_beast/webserver/server.h"

namespace qv::tooltest {

class WebHook {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    httpserver::Header header;
  };

  explicit WebHook(std::string secret);
  ~WebHook();

  std::string URL(const std::string& path) const;

  // The reply to every later request, with a Location header when set.
  void Reply(int status, std::string body, std::string location = "");

  std::vector<Seen> Requests();
  void Clear();

 private:
  void Handle(httpserver::ResponseWriter& w, httpserver::Request& r);

  const std::string secret_;
  // Guards status_, body_, location_ and seen_.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string location_;
  std::vector<Seen> seen_;
  std::unique_ptr<webserver::Server> server_;
};

}  // namespace qv::tooltest

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_WEB_HOOK_H_
