/*
 * Checks the signing functions from the bottom up: HMAC and Base64 against published vectors, Sign
 * against fixed results, then the header builders. The clock cannot be set from here, so the
 * header tests read the timestamp back from the result and sign again with it to get the expected
 * value.
 */
#include "05_http/httpclient/sign.h"

#include <gtest/gtest.h>

#include "05_http/httpclient/client.h"

namespace qv::httpclient {
namespace {

// The loop variable is unsigned on purpose: a byte such as 0xb0 held in a signed char would be
// negative and give a bad index into kHex.
std::string Hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Turns pairs of digits into bytes, so "0b" gives the byte 11; a last digit without a partner is
// ignored.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The cases vary the lengths of key and data. The 131-byte keys are longer than SHA-256's 64-byte
// block, so HMAC hashes them first.
TEST(SignTest, HmacSHA256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(HmacSHA256(c.key, c.data)), c.mac) << c.data;
}

// Inputs of 0 to 6 bytes cover the three endings: two padding signs after 1 or 4 bytes, one after
// 2 or 5, none after 3 or 6. The empty input takes the early return.
TEST(SignTest, Base64Rfc4648) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
}

// The nanoseconds are as large as they can be, so rounding up to the next second would change the
// message and fail both checks. The second case signs an empty body.
TEST(SignTest, SignatureOverSecondsMethodPathAndBody) {
  Time t = Time::FromUnix(1700000000, 999999999);  // only whole seconds count
  EXPECT_EQ(Sign(t, "POST", "/api/orders", "secret", R"({"symbol":"BTC_USDT"})"),
            "SWn54O08hn2aPuJM+KA9w9jJl1hL4ov0HuOsRby5Fds=");
  EXPECT_EQ(Sign(t, "GET", "/api/orders", "secret", ""),
            "PExGRK+TLmofYcbB/MQ685halSRbQTmlQ4u1fvb2EQw=");
}

// Goes through the four combinations of empty and given key and secret. A header must be absent,
// not empty, when its input is empty, while the timestamp is there in all four.
TEST(SignTest, HeadersByPrefixAndInputs) {
  struct Case {
    std::string key, secret;
    bool has_key, has_sig;
  };
  for (const Case& c : {Case{"k", "s", true, true}, Case{"", "s", false, true},
                        Case{"k", "", true, false}, Case{"", "", false, false}}) {
    // The prefix is given in lower case to show that the header names come out as "Custom-..." all
    // the same.
    Header h = SignHeaders("custom", "GET", "/p", c.key, c.secret, "");
    ASSERT_TRUE(h.Has("Custom-Timestamp"));
    EXPECT_EQ(h.fields().front().first, "Custom-Timestamp");
    EXPECT_EQ(h.Has("Custom-Key"), c.has_key);
    EXPECT_EQ(h.Has("Custom-Signature"), c.has_sig);
    if (c.has_sig) {
      // Parsing the header back gives the second that was signed, so the check holds even if the
      // clock has moved on since.
      Time t = Time::FromUnix(std::stoll(std::string(h.Get("Custom-Timestamp"))));
      EXPECT_EQ(h.Get("Custom-Signature"), Sign(t, "GET", "/p", c.secret, ""));
    }
  }
  EXPECT_EQ(CanonicalHeaderKey("x-MBX-apikey"), "X-Mbx-Apikey");
}

TEST(SignTest, AddSignHeadersSignsPathWithoutQuery) {
  Request req;
  req.method = "POST";
  req.url = "https://example.com/api/v1/orders?symbol=BTC_USDT&limit=5";
  // An older value under another spelling of the name must be replaced; if it were kept, Values
  // below would return two entries.
  req.header.Set("custom-signature", "stale");
  std::string body = R"({"a":1})";
  AddSignHeaders(req, "CUSTOM", "key1", "sec", body);
  EXPECT_EQ(req.header.Values("Custom-Signature").size(), 1u);
  EXPECT_EQ(req.header.Get("Custom-Key"), "key1");
  Time t = Time::FromUnix(std::stoll(std::string(req.header.Get("Custom-Timestamp"))));
  // The expected path ends before the "?", so signing the query as well would fail here.
  EXPECT_EQ(req.header.Get("Custom-Signature"), Sign(t, "POST", "/api/v1/orders", "sec", body));
}

}  // namespace
}  // namespace qv::httpclient
