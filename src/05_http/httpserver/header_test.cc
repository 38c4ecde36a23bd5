/*
 * Checks header lookup, the query text helpers and cookie parsing on small literal inputs. The
 * query test also feeds encoded text back through the parser, so that the two directions are held
 * to the same format.
 */
#include "05_http/httpserver/header.h"

#include <gtest/gtest.h>

namespace qv::httpserver {
namespace {

TEST(HeaderTest, CaseInsensitiveNamesKeepOrder) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie").size(), 2u);
  h.Set("Content-Type", "application/json");
  // Set removed the field stored as "content-type" although the new spelling differs, so one value
  // is left.
  EXPECT_EQ(h.Values("content-type").size(), 1u);
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_FALSE(h.Find("Location").has_value());
}

TEST(HeaderTest, QueryStringsAndEscapes) {
  Values v;
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the text parsed.
  EXPECT_FALSE(ParseQueryString("a=1&b=x+y%21&a=3&&flag&e=", v));
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v["b"], (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(v["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(v["e"], (std::vector<std::string>{""}));

  // The last text fails only at its second pair, and "%=1" fails in the key, not the value.
  for (std::string_view bad : {"a=%zz", "a=%4", "%=1", "a=1&b=%"}) {
    Values out;
    EXPECT_TRUE(ParseQueryString(bad, out)) << bad;
  }
  EXPECT_EQ(*Unescape("/a%20b+c", false), "/a b+c");
  // The "é" is two bytes in UTF-8 and becomes two escapes, "%C3%A9".
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*Unescape(QueryEscape("a b&c=d/é"), true), "a b&c=d/é");

  // Keys sorted, values of a key in order, a key without values left out;
  // what it writes reads back the same.
  Values q{{"symbols", {"BTC_USDT", "ETH_USDT"}},
           {"end-time", {"2024-02-19 11:41:00 +0000 UTC"}},
           {"none", {}},
           {"a&b", {""}}};
  EXPECT_EQ(
      EncodeQuery(q),
      "a%26b=&end-time=2024-02-19+11%3A41%3A00+%2B0000+UTC&symbols=BTC_USDT&symbols=ETH_USDT");
  Values back;
  ASSERT_FALSE(ParseQueryString(EncodeQuery(q), back));
  // A key without values writes no pair, so it must be removed before the comparison.
  q.erase("none");
  EXPECT_EQ(back, q);
}

TEST(HeaderTest, Cookies) {
  auto c = ParseCookies(" session=abc; theme=\"dark\";bad; =x; empty=");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (std::pair<std::string, std::string>{"session", "abc"}));
  EXPECT_EQ(c[1], (std::pair<std::string, std::string>{"theme", "dark"}));
  EXPECT_EQ(c[2], (std::pair<std::string, std::string>{"empty", ""}));
}

}  // namespace
}  // namespace qv::httpserver
