/*
 * Pins the topic grammar from both sides: texts that must split into given parts and print back,
 * and texts that must be refused with the shared error. A last test prints topics built by hand,
 * without the parser.
 */
#include "05_http/wsutil/topic.h"

#include <gtest/gtest.h>

namespace qv::wsutil {
namespace {

TEST(TopicTest, ParsesAndPrintsBack) {
  struct Case {
    std::string text;
    Topic want;
    std::string printed;  // empty: the text itself
  };
  const Case cases[] = {
      {"update@engine.state", {"", "update", {"engine", "state"}}, ""},
      {"sub~update@exchange.live.ticker.BTC_USDT",
       {"sub", "update", {"exchange", "live", "ticker", "BTC_USDT"}},
       ""},
      {"sub~ping@version", {"sub", "ping", {"version"}}, ""},
      {"update@exchange.live.candle.{symbol}.{interval}",
       {"", "update", {"exchange", "live", "candle", "{symbol}", "{interval}"}},
       ""},
      {"a@bc", {"", "a", {"bc"}}, ""},
      {"a@b.c", {"", "a", {"b", "c"}}, ""},
      {"a-1@x_y", {"", "a-1", {"x_y"}}, ""},
      // The last character may be anything but a dot, "@" included; text
      // after a second "@" is ignored.
      {"a@bc@", {"", "a", {"bc"}}, "a@bc"},
      {"a@b!", {"", "a", {"b!"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTopic(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.printed.empty() ? c.text : c.printed);
  }
}

TEST(TopicTest, RejectsBadTexts) {
  // "a@b" fails for having one path character, "a@bc~" for its trailing tilde, and "x~y~a@bc" for
  // a second descriptor.
  for (const char* text : {"", "a@b", "a@.bc", "a@bc.", "a@b..c", "up date@bc", "@bc", "x~y~a@bc",
                           "a@bc~", "x~a@bc~", "abc", "~a@bc", "a@", "a@b c.d", "sub~@bc"}) {
    SCOPED_TRACE(text);
    auto got = ParseTopic(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrInvalidTopicFormat);
  }
}

TEST(TopicTest, StringOfEmptyPath) {
  // Printing is wider than parsing: "ping@" is a valid output here, yet ParseTopic would refuse it
  // for lack of a path.
  EXPECT_EQ((Topic{"", "ping", {}}).String(), "ping@");
  EXPECT_EQ((Topic{"pub", "ping", {"version"}}).String(), "pub~ping@version");
}

}  // namespace
}  // namespace qv::wsutil
