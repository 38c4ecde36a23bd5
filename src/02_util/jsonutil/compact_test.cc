// Recognising text already in the writer's compact form.
#include "02_util/jsonutil/compact.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "02_util/jsonutil/parse.h"

namespace qv::jsonutil {
namespace {

using ojson = nlohmann::ordered_json;

// An indent of -1 writes no whitespace, false keeps non-ASCII characters raw, and replace
// substitutes invalid UTF-8 instead of throwing. Because ordered_json keeps keys in insertion
// order, {"b":1,"a":2} comes back unchanged rather than sorted.
std::string RoundTrip(const std::string& text) {
  return ojson::parse(text).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

TEST(IsCompactDumpTest, AcceptsOnlyWhatTheRoundTripKeeps) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{}})", true},
      {"[]", true},
      {R"("")", true},
      {R"("caf\u00e9")", false},  // written as the raw character
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},
      {R"("a\"b\\c\n\t\r\b\f")", true},
      {R"("\u001f\u0000")", true},
      {R"("\u001F")", false},  // upper-case hex
      {R"("\u000a")", false},  // has a short escape
      {R"("\/")", false},
      {R"("\u0041")", false},
      {"\"\x7f\"", true},
      {"[1.5,-0.25,1e+20,100.0,1.0000000000000002,-9223372036854775808,18446744073709551615]",
       true},
      {"[1E5]", false},
      {"[1.50]", false},
      {"[1e20]", false},
      {"[-0]", false},
      {"[-0.0]", true},
      {"[18446744073709551616]", false},  // read as a floating-point number
      {"[-9223372036854775809]", false},
      {"[0.1]", true},
      {R"({"a":1,"a":2})", false},
      {R"({"b":1,"a":2})", true},
      {R"({"a":{"x":1},"b":{"x":1}})", true},
      {R"({"a": 1})", false},
      {" []", false},
      {"[] ", false},
      {"[1,]", false},
      {"[01]", false},
      {"", false},
      {"[", false},
      {R"({"a"})", false},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},  // a surrogate
      {"\"\xC0\xAF\"", false},      // overlong
      {"tru", false},
      {"[nul]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool accepted = IsCompactDump(c.text);
    EXPECT_EQ(accepted, c.accepted);
    // Only accepted texts make the round trip, since parse throws on rows such as "[1,]". For
    // refused rows the verdict alone is checked.
    if (accepted) {
      EXPECT_EQ(RoundTrip(c.text), c.text);
    }
  }
}

TEST(IsCompactDumpTest, NestingBeyondTheLimitIsRefused) {
  // The depth is compared before a level is opened, so kMaxDepth nested arrays just pass and the
  // wrapped text fails at its last opening bracket.
  std::string within = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(IsCompactDump(within));
  std::string beyond = "[" + within + "]";
  EXPECT_FALSE(IsCompactDump(beyond));
}

TEST(IsCompactDumpTest, FindsTheValueAtThePath) {
  const std::string_view path[] = {"s", "t"};
  struct Case {
    std::string text;
    std::string value;  // empty: not found
  };
  const Case cases[] = {
      {R"({"s":{"t":"x"}})", R"("x")"},
      {R"({"a":{"t":1},"s":{"u":[1,{"t":2}],"t":{"k":[1,2]}},"t":3})", R"({"k":[1,2]})"},
      {R"({"s":{"u":{"t":1}}})", ""},
      {R"({"s":[{"t":1}]})", ""},
      {R"([{"s":{"t":1}}])", ""},
      {R"({"s":"t"})", ""},
      {R"({"s":{"t":[]},"z":0})", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TextSpan at;
    // Every row is in compact form, so a path that leads nowhere must show as found false and not
    // as a refusal.
    ASSERT_TRUE(IsCompactDump(c.text, path, &at));
    EXPECT_EQ(at.found, !c.value.empty());
    if (at.found) {
      // The span covers the value as written, quotes and brackets included: in {"s":{"t":"x"}} it
      // begins at 10 with size 3.
      EXPECT_EQ(c.text.substr(at.begin, at.size), c.value);
    }
  }
}

// Trees of every kind of value the writer writes, dumped: the dump is always
// accepted, so the fast path is taken for what the engine stores.
ojson RandomValue(std::mt19937_64& rng, int depth) {
  // From depth 5 on only the scalar kinds 0 to 5 are drawn. This ends the recursion and keeps
  // containers at most five deep, so a tree stays small.
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 5 : 7);
  static const std::string pieces[] = {"a",    "\"",   "\\",       "\n",
                                       "\x01", "\x1f", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                       "/",    "\x7f", " ",        "token"};
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // Reads the 64 random bits as signed, while the next case keeps them unsigned, so integers
      // on both sides of zero and above the signed range occur.
      return static_cast<int64_t>(rng());
    case 3:
      return rng();
    case 4: {
      // Random bits reach doubles of all magnitudes, subnormals included. Infinities and NaN are
      // replaced because the writer dumps them as null, which would leave the number scan
      // untested.
      double d = std::bit_cast<double>(rng());
      if (!std::isfinite(d)) d = static_cast<double>(rng() % 1000) / 7.0;
      return d;
    }
    case 5:
      return text();
    case 6: {
      ojson a = ojson::array();
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      ojson o = ojson::object();
      int n = static_cast<int>(rng() % 4);
      // A key drawn twice overwrites the earlier entry, so the dump has no repeated keys, which
      // the check would refuse.
      for (int i = 0; i < n; ++i) o[text()] = RandomValue(rng, depth + 1);
      return o;
    }
  }
}

TEST(IsCompactDumpTest, EveryDumpIsAccepted) {
  // The fixed seed repeats the same trees on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text = RandomValue(rng, 0).dump();
    SCOPED_TRACE(text);
    ASSERT_TRUE(IsCompactDump(text));
  }
  // Values random bits are unlikely to hit: both zeros, the smallest subnormal, the largest finite
  // double, and 0.1 + 0.2, which takes 17 significant digits to write.
  for (double d : {0.0, -0.0, 1e-300, 5e-324, std::numeric_limits<double>::max(), 0.1 + 0.2}) {
    std::string text = ojson::array({d}).dump();
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsCompactDump(text));
  }
}

}  // namespace
}  // namespace qv::jsonutil
