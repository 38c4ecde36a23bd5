/*
 * Drives a Collector through its public calls with a small item type, checking what it keeps and
 * in what order. The common path is to register a matcher under an id, feed posts with ProcessData
 * and read the records back with Extract, whose flag says whether they are also taken out.
 * FromMatcher turns an accepted post into a Rec; the pattern groups are then tested against the
 * texts that Rec names by key, and the pattern that hit is noted in the Rec. The tests use local
 * collectors, so no state passes between them.
 */
#include "02_util/txtmatch/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::txtmatch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Post {
  std::string from;
  std::string text;
};

// Group 1 tests the text, group 2 the sender.
struct Rec {
  std::string text;
  std::string from;
  // Holds one entry per group: the source text of the pattern that matched. It stays empty when
  // the matcher has no groups.
  std::map<PatternGroupKey, std::string> patterns;

  // The view points into this record, so it must not outlive the record or a change to its
  // strings. An unknown key yields an empty view.
  std::string_view Text(PatternGroupKey k) const {
    if (k == 1) return text;
    if (k == 2) return from;
    return {};
  }
  void SetPattern(PatternGroupKey k, const std::string& p) { patterns[k] = p; }
};

// Accepts posts from one sender (any sender when empty).
class FromMatcher final : public Matcher<Post, Rec> {
 public:
  explicit FromMatcher(std::string from = "") : from_(std::move(from)) {}
  std::optional<Rec> Match(const Post& p) const override {
    if (!from_.empty() && p.from != from_) return std::nullopt;
    // The pattern map starts empty because the matcher judges the sender alone; SetPattern fills
    // it later.
    return Rec{p.text, p.from, {}};
  }

 private:
  std::string from_;
};

using TestCollector = Collector<Post, Rec>;

// Builds a new matcher on each call, since CreateMatcher takes ownership of the one it is given.
std::unique_ptr<const Matcher<Post, Rec>> Any() { return std::make_unique<FromMatcher>(); }

std::vector<std::string> Texts(const std::vector<Rec>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.text);
  return out;
}

// Runs a table of groups against posts from "alice". In the two rows with a second group, "ETH" is
// not found in that sender, so the post is refused although "buy" matched its text, while "^al"
// matches and both hits are recorded.
TEST(CollectorTest, PatternOrderAndGroups) {
  using Recorded = std::map<PatternGroupKey, std::string>;
  struct Case {
    const char* name;
    PatternGroups groups;
    std::string text;
    bool collected;
    Recorded recorded;
  };
  const Case cases[] = {
      {"first pattern in list order wins",
       {{1, {"buy", "long"}}},
       "buy BTC now or long",
       true,
       {{1, "buy"}}},
      {"a later pattern matches alone", {{1, {"buy", "long"}}}, "go long", true, {{1, "long"}}},
      {"repeats are dropped", {{1, {"a", "a", "b"}}}, "ab", true, {{1, "a"}}},
      {"a second group must match too",
       {{1, {"buy", "long"}}, {2, {"ETH"}}},
       "buy BTC now or long",
       false,
       {}},
      {"both groups match", {{1, {"buy"}}, {2, {"^al"}}}, "buy", true, {{1, "buy"}, {2, "^al"}}},
      {"unanchored, RE2 syntax",
       {{1, {R"(\d+ (?i:btc))"}}},
       "sell 15 BtC",
       true,
       {{1, R"(\d+ (?i:btc))"}}},
      {"\\d is ASCII", {{1, {R"(\d)"}}}, "\u0663", false, {}},  // an Arabic-Indic digit
      {"no groups take every item", {}, "anything", true, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh collector per row keeps records of earlier rows out of the count.
    TestCollector c;
    ASSERT_FALSE(c.CreateMatcher("m", tc.groups, Any()));
    c.ProcessData({"alice", tc.text});
    auto got = c.Extract("m", true);
    // Must be an ASSERT: got[0] below is read on the strength of this size.
    ASSERT_EQ(got.size(), tc.collected ? 1u : 0u);
    if (tc.collected) {
      EXPECT_EQ(got[0].patterns, tc.recorded);
    }
  }
}

TEST(CollectorTest, InvalidPatterns) {
  EXPECT_FALSE(IsPatternValid("("));
  EXPECT_FALSE(IsPatternValid(R"((a)\1)"));  // no back-references
  EXPECT_TRUE(IsPatternValid(R"(\d+)"));

  TestCollector c;
  // "ok" compiles and "(" does not; one bad pattern fails the whole call, so the good one is not
  // registered either.
  Error err = c.CreateMatcher("m", {{1, {"ok", "("}}}, Any());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("error parsing regexp: "));
  c.ProcessData({"a", "ok"});
  EXPECT_THAT(c.Extract("m", false), IsEmpty());  // nothing was registered

  // A failing update keeps the old groups.
  ASSERT_FALSE(c.CreateMatcher("m", {{1, {"ok"}}}, Any()));
  // Here too "new" compiles before "(" fails. That the next post "ok" is still collected shows the
  // old group stayed in force.
  EXPECT_TRUE(c.UpdateMatcher("m", {{1, {"new", "("}}}));
  c.ProcessData({"a", "ok"});
  EXPECT_THAT(Texts(c.Extract("m", true)), ElementsAre("ok"));

  // A null matcher is an error even though an empty group map is valid.
  EXPECT_TRUE(c.CreateMatcher("n", {}, nullptr));
}

TEST(CollectorTest, UpdateMatcher) {
  TestCollector c;
  // Updating an unknown id reports no error and does not create a matcher, as the empty Extract
  // below confirms.
  EXPECT_FALSE(c.UpdateMatcher("unknown", {{1, {"x"}}}));
  c.ProcessData({"a", "x"});
  EXPECT_THAT(c.Extract("unknown", true), IsEmpty());

  ASSERT_FALSE(
      c.CreateMatcher("m", {{1, {"old"}}, {2, {"a"}}}, std::make_unique<FromMatcher>("a")));
  c.ProcessData({"a", "old one"});
  // New patterns apply from now on; collected records, the Matcher and the
  // groups given stay; the group left out is dropped.
  ASSERT_FALSE(c.UpdateMatcher("m", {{1, {"new", "old"}}}));
  c.ProcessData({"a", "new one"});
  c.ProcessData({"b", "new from b"});  // the Matcher still declines b
  auto got = c.Extract("m", true);
  ASSERT_EQ(got.size(), 2u);
  // Each record keeps the hits from the time it was collected: the first passed groups 1 and 2,
  // the second came after group 2 was dropped.
  EXPECT_EQ(got[0].patterns, (std::map<PatternGroupKey, std::string>{{1, "old"}, {2, "a"}}));
  EXPECT_EQ(got[1].patterns, (std::map<PatternGroupKey, std::string>{{1, "new"}}));
}

TEST(CollectorTest, ExtractReplaceRemoveAndReset) {
  TestCollector c;
  ASSERT_FALSE(c.CreateMatcher("m", {{1, {"x"}}}, Any()));
  c.ProcessData({"a", "x1"});
  c.ProcessData({"a", "y"});
  c.ProcessData({"a", "x2"});
  // Reading with false leaves the records in place, so the next call sees the same two; reading
  // with true empties the list, but the matcher goes on collecting.
  EXPECT_THAT(Texts(c.Extract("m", false)), ElementsAre("x1", "x2"));
  EXPECT_THAT(Texts(c.Extract("m", true)), ElementsAre("x1", "x2"));
  EXPECT_THAT(c.Extract("m", true), IsEmpty());
  c.ProcessData({"a", "x3"});
  EXPECT_THAT(Texts(c.Extract("m", true)), ElementsAre("x3"));

  // A new matcher of the same id drops what the old one collected.
  c.ProcessData({"a", "x4"});
  ASSERT_FALSE(c.CreateMatcher("m", {{1, {"x"}}}, Any()));
  EXPECT_THAT(c.Extract("m", true), IsEmpty());

  // Removing one matcher leaves the others collecting.
  ASSERT_FALSE(c.CreateMatcher("other", {{1, {"x"}}}, Any()));
  c.ProcessData({"a", "x5"});
  c.RemoveMatcher("m");
  // Removing an id that was never registered has no effect on the others.
  c.RemoveMatcher("unknown");
  c.ProcessData({"a", "x6"});
  EXPECT_THAT(c.Extract("m", true), IsEmpty());
  EXPECT_THAT(Texts(c.Extract("other", true)), ElementsAre("x5", "x6"));

  ASSERT_FALSE(c.CreateMatcher("m", {{1, {"x"}}}, Any()));
  c.ProcessData({"a", "x5"});
  // Reset drops the matchers as well as their records: the post sent afterwards finds no "m" to
  // collect it.
  c.Reset();
  EXPECT_THAT(c.Extract("m", true), IsEmpty());
  c.ProcessData({"a", "x6"});
  EXPECT_THAT(c.Extract("m", true), IsEmpty());
}

TEST(CollectorTest, UnreadMatcherKeepsOnlyTheNewest) {
  TestCollector c;
  ASSERT_FALSE(c.CreateMatcher("m", {}, Any()));
  // Five more posts than fit, with texts "0", "1" and so on: the oldest, "0" to "4", are pushed
  // out and "5" becomes the front.
  const std::size_t n = TestCollector::kMaxMatches + 5;
  for (std::size_t i = 0; i < n; i++) c.ProcessData({"a", std::to_string(i)});
  auto got = c.Extract("m", true);
  ASSERT_EQ(got.size(), TestCollector::kMaxMatches);
  EXPECT_EQ(got.front().text, "5");
  EXPECT_EQ(got.back().text, std::to_string(n - 1));
}

}  // namespace
}  // namespace qv::txtmatch
