// wss: the server's certificate is checked against the trusted store and its
// host name, and the name goes out by SNI.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "09_beast/ws/internal/wsconn/conn.h"

namespace qv::wsconn {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Runs a blocking TLS WebSocket server on a second thread, with a throwaway self-signed
// certificate. The server sets port_ before it counts ready_ down, so the test may read it only
// after waiting. It sets sni_ before answering the upgrade, so the name is there once Dial
// succeeds.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-wss-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
        "' >/dev/null 2>&1";
    // Any failure of the command skips the test instead of failing it.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the openssl command is missing";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves one TLS WebSocket handshake per accepted connection until stop.
  void Serve(int connections) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file((dir_ / "cert.pem").string());
    ctx.use_private_key_file((dir_ / "key.pem").string(), ssl::context::pem);
    tcp::acceptor acceptor(ioc_, {net::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    ready_.count_down();
    for (int i = 0; i < connections; ++i) {
      tcp::socket socket(ioc_);
      acceptor.accept(socket);
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
      boost::system::error_code ec;
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused our certificate
      const char* sni =
          SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      // The pointer is null when the client sent no name.
      sni_ = sni ? sni : "";
      ws.accept(ec);
      if (!ec) ws.close(websocket::close_code::normal, ec);
    }
  }

  std::filesystem::path dir_;
  net::io_context ioc_;
  std::latch ready_{1};
  uint16_t port_ = 0;
  std::string sni_ = "unset";
};

TEST_F(TLSTest, VerifiesTheServer) {
  // The count must match the three dials below: accept blocks, so with fewer dials the join at the
  // end would never return.
  std::thread server([this] { Serve(3); });
  ready_.wait();
  std::string url = "wss://localhost:" + std::to_string(port_) + "/";

  // Not trusted: the certificate is in no store.
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(Dial(Context(), {url, {}}).has_value());

  ::setenv("SSL_CERT_FILE", (dir_ / "cert.pem").string().c_str(), 1);
  // Trusted, but issued for another name than the one dialled.
  EXPECT_FALSE(Dial(Context(), {"wss://127.0.0.1:" + std::to_string(port_) + "/", {}}).has_value());
  // Same server and certificate as both refused dials; only trust and name now agree.
  auto ok = Dial(Context(), {url, {}});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(sni_, "localhost");
  (*ok)->Abort();
  (*ok)->RunIO();
  server.join();
}

}  // namespace
}  // namespace qv::wsconn
