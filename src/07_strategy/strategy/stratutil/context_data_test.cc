#include "07_strategy/strategy/stratutil/context_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::stratutil {
namespace {

std::string Text(const std::optional<Value>& v) { return v ? FormatValue(*v) : "<missing>"; }

TEST(ContextDataTest, PathsAcrossTheTree) {
  Context ctx = AddToContext(Context::Background(), "symbol", std::string("BTC_USDT"));
  ctx = AddToContext(ctx, "tools.t1.condition.result", true);
  ctx = AddToContext(ctx, "tools.t1.value", Decimal::MustParse("99.50"));
  ctx = AddToContext(ctx, ".permit", false);  // a node without context id

  struct Case {
    const char* path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"symbol", "BTC_USDT"},
           {"tools.t1.condition.result", "true"},
           {"tools.t1.value", "99.5"},
           {"tools.t1.condition", R"({"result":true})"},
           {"tools.t1.value.x", "<missing>"},  // a leaf on the way
           {"tools.t2.value", "<missing>"},
           {"tools.t1.", "<missing>"},
           {".permit", "false"},
           {"", R"({"":{"permit":false},"symbol":"BTC_USDT","tools":{"t1":{"condition":)"
                R"({"result":true},"value":"99.5"}}})"},
       }) {
    EXPECT_EQ(Text(FromContext(ctx, c.path)), c.want) << c.path;
  }
}

TEST(ContextDataTest, ReplacingMapsAndLeaves) {
  Context ctx = AddToContext(Context::Background(), "tools.t1.condition.result", true);
  // The whole condition map gives way to the new value...
  ctx = AddToContext(ctx, "tools.t1.condition", int64_t{3});
  EXPECT_EQ(Text(FromContext(ctx, "tools.t1.condition")), "3");
  EXPECT_EQ(Text(FromContext(ctx, "tools.t1.condition.result")), "<missing>");
  // ...and a leaf on the way gives way to a new map.
  ctx = AddToContext(ctx, "tools.t1.condition.value", Decimal::FromInt(5));
  EXPECT_EQ(Text(FromContext(ctx, "tools.t1.condition")), R"({"value":"5"})");

  // Two nodes without a context id share one branch; the later value wins.
  ctx = AddToContext(ctx, "tools..permit", true);
  ctx = AddToContext(ctx, "tools..permit", false);
  EXPECT_EQ(Text(FromContext(ctx, "tools..permit")), "false");
}

// A node published in any order, past the few keys most nodes hold: every
// key is found, the map lists them ascending, a replaced key keeps its
// place and keys between or around them are missing.
TEST(ContextDataTest, ANodeOfManyKeys) {
  Context ctx = NewContextData(Context::Background());
  const std::vector<std::string> keys = {"m", "c", "x", "a", "k", "b", "z", "d", "y"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ctx = AddToContext(ctx, "tools.t." + keys[i], static_cast<int64_t>(i));
  }
  ctx = AddToContext(ctx, "tools.t.k", std::string("again"));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(Text(FromContext(ctx, "tools.t." + keys[i])),
              keys[i] == "k" ? "again" : std::to_string(i))
        << keys[i];
  }
  EXPECT_EQ(Text(FromContext(ctx, "tools.t")),
            R"({"a":3,"b":5,"c":1,"d":7,"k":"again","m":0,"x":2,"y":8,"z":6})");
  for (const char* missing : {"tools.t.0", "tools.t.e", "tools.t.l", "tools.t.zz", "tools.u"}) {
    EXPECT_EQ(Text(FromContext(ctx, missing)), "<missing>") << missing;
  }
}

TEST(ContextDataTest, TheTreeIsSharedByDerivedContexts) {
  EXPECT_FALSE(FromContext(Context::Background(), "").has_value());
  EXPECT_FALSE(FromContext(Context::Background(), "symbol").has_value());

  Context base = AddToContext(Context::Background(), "symbol", std::string("ETH_BTC"));
  auto [child, cancel] = WithCancel(base);
  // Stored through the child, seen through the base: the root is shared.
  Context same = AddToContext(child, "tools.a.permit", true);
  EXPECT_EQ(Text(FromContext(base, "tools.a.permit")), "true");
  EXPECT_EQ(Text(FromContext(same, "symbol")), "ETH_BTC");
  // An empty path changes nothing.
  EXPECT_EQ(Text(FromContext(AddToContext(base, "", true), "")), Text(FromContext(base, "")));
  cancel();

  // A new tree hides the one the parent carries and leaves it untouched.
  Context fresh = AddToContext(NewContextData(same), "symbol", std::string("BTC_USDT"));
  EXPECT_EQ(Text(FromContext(fresh, "")), R"({"symbol":"BTC_USDT"})");
  EXPECT_EQ(Text(FromContext(base, "symbol")), "ETH_BTC");
  EXPECT_EQ(Text(FromContext(NewContextData(Context::Background()), "")), "{}");
}

TEST(ValueTest, TextForms) {
  const Location* vilnius = *Location::Load("Europe/Vilnius");
  struct Case {
    const char* name;
    Value v;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", Value(), ""},
           {"text", std::string("up 5%"), "up 5%"},
           {"bool", false, "false"},
           {"int", int64_t{-42}, "-42"},
           {"decimal", Decimal::MustParse("100.500"), "100.5"},
           {"utc time", Time::FromUnix(1708342860), "2024-02-19 11:41:00 +0000 UTC"},
           {"fraction", Time::FromUnix(1708342860, 500000000), "2024-02-19 11:41:00.5 +0000 UTC"},
           {"zone", Time::FromUnix(1708342860, 123).In(vilnius),
            "2024-02-19 13:41:00.000000123 +0200 EET"},
           {"fixed offset", Time::FromUnix(0).In(Location::Fixed(-5400)),
            "1969-12-31 22:30:00 -0130 -0130"},
       }) {
    EXPECT_EQ(FormatValue(c.v), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::stratutil
