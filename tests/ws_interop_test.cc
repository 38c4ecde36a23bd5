// Our WebSocket client and server against an independent implementation
// (the npm "ws" package run by node).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "03_log/logutil/sinks.h"
#include "09_beast/ws/wsclient/client.h"
#include "09_beast/ws/wsserver/test_peer.h"

namespace qv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Without QV_SOURCE_DIR the path is relative, so the test must then run from the source root.
std::filesystem::path NodeDir() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / "node";
}

// Installs the peer's packages from the lock file when they are missing.
bool EnsurePeer() {
  auto dir = NodeDir();
  if (std::filesystem::exists(dir / "node_modules" / "ws")) return true;
  std::string cmd =
      "cd '" + dir.string() + "' && timeout 180 npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1";
  // The directory is checked again after a zero exit. An install stopped by the 180-second limit
  // exits non-zero and gives false.
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "node_modules" / "ws");
}

// A node process whose output lines the test reads in order.
class NodePeer {
 public:
  explicit NodePeer(const std::string& args) {
    std::string cmd = "node '" + (NodeDir() / "ws_peer.js").string() + "' " + args;
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  // pclose waits for the node process to exit, so the destructor blocks until the script finishes.
  ~NodePeer() {
    if (pipe_) ::pclose(pipe_);
  }
  bool ok() const { return pipe_ != nullptr; }
  // The next line without its line feed; empty at the end of the output.
  std::string Line() {
    std::string line;
    // An int is needed to tell EOF from the byte 0xFF. The read blocks until a line is complete,
    // which lets the tests use these lines to synchronise with node.
    int c;
    while ((c = std::fgetc(pipe_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }

 private:
  FILE* pipe_ = nullptr;
};

class InteropTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so a machine without node or the package
  // reports skipped tests, not failures.
  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
    if (!EnsurePeer()) {
      GTEST_SKIP() << "npm could not install the ws package (no network?): skipping interop";
    }
  }
};

TEST_F(InteropTest, NodeClientAgainstOurServer) {
  auto router = wsserver::NewRouter();
  // Empty until the bound function runs. That is why the success line is read before Publish uses
  // it.
  std::shared_ptr<wsserver::Topic> state;
  router->BindFunc("update@engine.state", [&](std::shared_ptr<wsserver::Topic> t) { state = t; });
  auto served = wsserver::testing::Served::Start(router, {});
  ASSERT_TRUE(served.has_value());

  NodePeer node("client " + (*served)->URL());
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node.Line(), R"(MSG {"id":1,"success":true})");
  state->Publish(Context(), {{"action", "start"}});
  EXPECT_EQ(node.Line(), R"(MSG {"payload":{"action":"start"},"topic":"pub~update@engine.state"})");
  // 1007 is the WebSocket close code for invalid payload data; the text after it is the close
  // reason.
  EXPECT_EQ(node.Line(), "CLOSE 1007 failed to unmarshal JSON");
}

TEST_F(InteropTest, OurClientAgainstNodeServer) {
  NodePeer node("server");
  ASSERT_TRUE(node.ok());
  std::string port = node.Line();
  ASSERT_TRUE(port.starts_with("PORT ")) << port;

  // Declared before the client, whose read callback captures them by reference, so they are
  // destroyed after the local client pointer.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> got;
  wsclient::Options opts;
  // Skips the five characters of "PORT ": "PORT 4567" gives "4567".
  opts.URL = "ws://127.0.0.1:" + port.substr(5) + "/";
  opts.dial.headers = {{"X-Signature", "sig"}};
  auto sink = std::make_shared<logutil::MemorySink>();
  auto client = wsclient::New(logutil::Logger(sink), opts);
  client->OnRead([&](const Context&, std::string_view msg) {
    std::lock_guard lock(mu);
    got.push_back(json::parse(msg));
    cv.notify_all();
  });
  ASSERT_FALSE(client->Open(Context()));
  // Node prints the X-Signature value it received, which shows that the dial headers reach the
  // handshake.
  EXPECT_EQ(node.Line(), "HEADER sig");
  {
    std::unique_lock lock(mu);
    // The predicate covers a message that arrived before the wait began. If none comes within 10
    // seconds, the size check fails instead of the test hanging.
    cv.wait_for(lock, 10s, [&] { return !got.empty(); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json{{"hello", 1}}));
  }
  auto reply = client->Send(Context(), json{{"op", "ping"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  // The request was passed without an id, yet the reply must carry id 1. Comparing parsed JSON
  // ignores key order.
  EXPECT_EQ(json::parse(*reply), (json{{"id", 1}, {"echo", "ping"}}));

  // A message over the read limit ends the connection with 1009.
  ASSERT_FALSE(client->Write(Context(), json{{"op", "big"}}));
  // The trailing space is followed by an empty reason. Reading this before Close shows that the
  // read limit, not the test's own close, ended the connection.
  EXPECT_EQ(node.Line(), "CLOSE 1009 ");
  client->Close();
}

}  // namespace
}  // namespace qv
