/*
 * Covers how identities are made, keyed for market data, shared between copies and written as
 * JSON. Code names are random, so the tests check their shape and their membership in the word
 * lists instead of fixed values. Expected strings that depend on an id or code name are built from
 * the identity under test.
 */
#include "06_records/exchutil/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "01_vocab/base/ids.h"

namespace qv::exchutil {
namespace {

bool Listed(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

TEST(IdentityTest, NewIdentity) {
  // Taken before the loop as a lower bound for every CreatedAt.
  Time before = Now();
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto id = NewIdentity("binance");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->IsFresh());
    EXPECT_TRUE(IsSortableID(id->ID));
    EXPECT_EQ(id->Type, "binance");
    EXPECT_GE(id->CreatedAt, before);
    EXPECT_TRUE(id->CreatedAt.IsUTCZone());
    // Two listed words joined by one hyphen, no suffix.
    auto dash = id->Codename.find('-');
    ASSERT_NE(dash, std::string::npos) << id->Codename;
    EXPECT_TRUE(Listed(CodenameAdjectives(), id->Codename.substr(0, dash))) << id->Codename;
    EXPECT_TRUE(Listed(CodenameNouns(), id->Codename.substr(dash + 1))) << id->Codename;
    names.insert(id->Codename);
  }
  EXPECT_GT(names.size(), 1u);  // 50 draws from 4096 names are not all equal
}

TEST(IdentityTest, WordListsAreCleanAndDistinct) {
  for (auto words : {CodenameAdjectives(), CodenameNouns()}) {
    // A set drops repeats, so equal sizes prove that no word occurs twice in its list.
    std::set<std::string_view> distinct(words.begin(), words.end());
    EXPECT_EQ(distinct.size(), words.size());
    for (std::string_view w : words) {
      EXPECT_TRUE(!w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
        return c >= 'a' && c <= 'z';
      })) << w;
    }
  }
}

TEST(IdentityTest, MarketExchange) {
  Identity binance = *NewIdentity("binance");
  Identity paper = *NewIdentity("paper");
  Identity custom = *NewIdentity("custom");
  struct Case {
    Identity id;
    std::string want;
  };
  // The clones show the underlying type overriding "paper", and the empty identity shows that an
  // unset type gives an empty key.
  const Case cases[] = {
      {binance, "binance"},
      {paper, "paper"},
      {paper.Clone("binance"), "binance"},
      {custom, "custom-" + custom.ID},
      {paper.Clone("custom"), "custom-" + paper.ID},
      {Identity{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id.MarketExchange(), c.want);

  Identity clone = paper.Clone("coinbase");
  EXPECT_TRUE(clone.IsFresh());
  EXPECT_EQ(clone.UnderlyingType(), "coinbase");
  EXPECT_EQ(clone.ID, paper.ID);
  EXPECT_EQ(clone.Codename, paper.Codename);
  EXPECT_EQ(clone.Type, "paper");

  // Storing one copy ends the fresh state of all of them.
  Identity copy = paper;
  copy.MarkStored();
  EXPECT_FALSE(paper.IsFresh());
  EXPECT_FALSE(clone.IsFresh());
  // Equality includes the fresh state, so this also needs the flag to have ended for both.
  EXPECT_EQ(paper, copy);
}

TEST(IdentityTest, JSON) {
  Identity id = *NewIdentity("custom");
  // Replaces the random creation time with a fixed one: 1718013600 seconds is 2024-06-10 10:00:00
  // UTC, and 120000000 nanoseconds is the ".12" in the text, without trailing zeros.
  id.CreatedAt = Time::FromUnix(1718013600, 120000000);
  nlohmann::ordered_json j = id;
  EXPECT_EQ(j.dump(), R"({"id":")" + id.ID + R"(","type":"custom","codename":")" + id.Codename +
                          R"(","created_at":"2024-06-10T10:00:00.12Z"})");
  auto back = IdentityFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->IsFresh());  // only NewIdentity makes fresh ones
  EXPECT_EQ(back->ID, id.ID);
  EXPECT_EQ(back->CreatedAt, id.CreatedAt);
  // The other three keys are absent and are read before created_at, so this error also shows that
  // a missing key is accepted while a number in place of a time is not.
  EXPECT_EQ(IdentityFromJSON(nlohmann::json::parse(R"({"created_at":1})")).error().Text(),
            "invalid created_at");
}

}  // namespace
}  // namespace qv::exchutil
