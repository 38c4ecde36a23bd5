#include "09_beast/ws/internal/wsconn/url.h"

#include <gtest/gtest.h>

namespace qv::wsconn {
namespace {

TEST(URLTest, Parses) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    uint16_t port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/api/ws", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/api/ws"},
      {"wss://stream.example.com/ws/key?x=1#frag", true, "stream.example.com", 443,
       "stream.example.com", "/ws/key?x=1"},
      {"WSS://h:443", true, "h", 443, "h", "/"},
      {"ws://h?x", false, "h", 80, "h", "/?x"},
      {"ws://[::1]:9/", false, "::1", 9, "[::1]:9", "/"},
      // The target goes out as written: no dot segments resolved, no escapes decoded.
      {"ws://h/a/../b?k=%2F", false, "h", 80, "h", "/a/../b?k=%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(URLTest, Rejects) {
  using namespace std::string_literals;
  for (const std::string& text :
       {"http://h/"s, "h:80"s, "ws://"s, "ws://user:pw@h/"s, "ws://h:0/"s, "ws://h:65536/"s,
        "ws://h:x/"s, "ws://[::1/"s, "ws://h h/"s, "ws://h/a b"s, "file:///etc/passwd"s,
        // A zone would be dropped by the parser; a NUL byte would end the text early.
        "ws://[fe80::1%25eth0]/"s, "ws://h/key\0/other"s}) {
    SCOPED_TRACE(text);
    auto u = ParseURL(text);
    ASSERT_FALSE(u.has_value());
    // The address may hold a secret; errors never quote it.
    EXPECT_EQ(u.error().Text().find(text), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::wsconn
