/*
 * Checks that tools and reports are found by their "type" keyword, decoded, and written back in
 * their standard form. The decoding tests use the shared registry, while the registration test
 * builds its own, so its made-up keywords stay out of the other tests. Written documents are
 * compared as text, so the order of keys and the dropping of unknown members are checked along
 * with the values.
 */
#include "07_strategy/strategy/tool/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/stratutil/member_error.h"
#include "07_strategy/strategy/stratutil/text.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/tools.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/test_kind.h"

namespace qv::tool {
namespace {

using nlohmann::json;

TEST(RegistryTest, DispatchByTrimmedLowerCasedType) {
  Registry& r = Registry::Default();
  // The keyword carries leading blanks, capitals and an escaped tab, which the JSON parser turns
  // into a real one. It must still find "test-permit", and the output must show the plain keyword
  // without the unknown member "x".
  auto tool = r.Decode(json::parse(R"({"permit":true, "type":"  TEST-Permit\t", "x":1})"));
  ASSERT_TRUE(tool.has_value()) << tool.error().Text();
  nlohmann::ordered_json out;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE((*tool)->MarshalJSON(out));
  EXPECT_EQ(out.dump(), R"({"type":"test-permit","permit":true})");

  struct Case {
    const char* doc;
    std::string want;
  };
  // A missing, unlisted or empty keyword is "unknown", while one that is not a string is
  // "invalid". The last two documents get past the lookup and fail in the kind's own decoder. All
  // of them must carry code 400.
  for (const Case& c : std::vector<Case>{
           {R"({"permit":true})", "unknown type"},
           {R"({"type":"vwap"})", "unknown type"},
           {R"({"type":""})", "unknown type"},
           {R"({"type":5})", "invalid type"},
           {R"([1])", "invalid tool"},
           {R"({"type":"test-permit","permit":"yes"})", "invalid permit"},
           {R"({"type":"test-permit","context_id":"a.b"})", "invalid context id"},
       }) {
    auto got = FromJSON(json::parse(c.doc));
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_EQ(got.error().Text(), c.want) << c.doc;
    EXPECT_EQ(errutil::Code(got.error()), 400) << c.doc;
  }
  // An unknown keyword is the fault of the "type" member.
  qv::Error unknown = FromJSON(json::parse(R"({"type":"vwap"})")).error();
  EXPECT_TRUE(unknown.Is(ErrUnknownType));
  EXPECT_EQ(stratutil::MemberPath(unknown), std::vector<std::string>{"type"});
}

// Register returns an Error, so EXPECT_FALSE marks the one accepted call and EXPECT_TRUE the
// refused ones.
TEST(RegistryTest, Registration) {
  Registry r;
  EXPECT_FALSE(r.Register("fake", &tooltest::DecodeTestKind, &DecodePlainReport));
  EXPECT_TRUE(r.Register("fake", &tooltest::DecodeTestKind, &DecodePlainReport));  // twice
  // Capitals and outer blanks are refused at registration, though a lookup tolerates them:
  // documents are brought to the plain form before the search, so such a key could not be found.
  EXPECT_TRUE(r.Register("Fake2", &tooltest::DecodeTestKind, &DecodePlainReport));
  EXPECT_TRUE(r.Register(" fake3", &tooltest::DecodeTestKind, &DecodePlainReport));
  EXPECT_TRUE(r.Register("fake4", nullptr, &DecodePlainReport));
  // The refused calls must leave nothing behind, and the second "fake" must not appear twice.
  EXPECT_EQ(r.Keywords(), std::vector<std::string>{"fake"});
  // A registry knows only its own kinds.
  EXPECT_TRUE(r.Decode(json::parse(R"({"type":"FAKE"})")).has_value());
  EXPECT_TRUE(r.Decode(json::parse(R"({"type":"test-permit"})")).error().Is(ErrUnknownType));
}

// Two tools from one document must not share an id, since state cached under it would then be
// shared too.
TEST(RegistryTest, DecodingGivesFreshIDs) {
  const json doc = json::parse(R"({"type":"test-permit","context_id":"p1","permit":true})");
  auto a = FromJSON(doc);
  auto b = FromJSON(doc);
  ASSERT_TRUE(a && b);
  // The cast is unchecked and holds only because "test-permit" decodes to TestKind.
  const auto& ta = static_cast<const tooltest::TestKind&>(**a);
  const auto& tb = static_cast<const tooltest::TestKind&>(**b);
  EXPECT_EQ(ta.ID().size(), 16u);
  EXPECT_NE(ta.ID(), tb.ID());
  nlohmann::ordered_json out;
  ASSERT_FALSE(ta.MarshalJSON(out));
  // The generated id is not part of the written document; only the configured "context_id" is.
  EXPECT_EQ(out.dump(), R"({"type":"test-permit","context_id":"p1","permit":true})");
}

TEST(ReportRegistryTest, RoundTrips) {
  struct Case {
    const char* doc;
    std::string written;  // "" when it reads back as written
    bool permits;
    bool interrupted;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"test-permit","permit":true})", "", true, false},
           {R"({"type":"test-permit","permit":false})", "", false, false},
           {R"({"type":" Test-Permit ","permit":true,"extra":[1]})",
            R"({"type":"test-permit","permit":true})", true, false},
           // An error always decodes, whatever the keyword; a decoded
           // "interrupted" is a plain text, not the interruption.
           {R"({"type":"candle","error":"interrupted"})", "", false, false},
           {R"({"type":"vwap","error":"internal error"})", "", false, false},
           {R"({"type":"test-permit","error":"","permit":true})",
            R"({"type":"test-permit","permit":true})", true, false},
       }) {
    auto r = ReportFromJSON(json::parse(c.doc));
    ASSERT_TRUE(r.has_value()) << c.doc << ": " << r.error().Text();
    nlohmann::ordered_json out;
    (*r)->MarshalJSON(out);
    // Parsing the expected text as ordered_json keeps its key order, so dump() changes only the
    // spacing.
    EXPECT_EQ(out.dump(),
              c.written.empty() ? nlohmann::ordered_json::parse(c.doc).dump() : c.written)
        << c.doc;
    EXPECT_EQ((*r)->Permits(), c.permits) << c.doc;
    EXPECT_EQ((*r)->IsInterrupted(), c.interrupted) << c.doc;
  }
  // The writer's own order survives a round trip through the reader.
  auto r =
      ReportFromJSON(json::parse(R"({"error":"exchange needs to cool down","type":"ticker"})"));
  nlohmann::ordered_json out;
  (*r)->MarshalJSON(out);
  EXPECT_EQ(out.dump(), R"({"type":"ticker","error":"exchange needs to cool down"})");

  // Without an "error" text the unlisted "vwap" fails, although it decoded above with one. The
  // others have an error that is not a string, no type, and no object at all.
  for (const char* bad : {R"({"type":"vwap"})", R"({"type":"test-permit","error":1})",
                          R"({"permit":true})", R"("x")"}) {
    EXPECT_FALSE(ReportFromJSON(json::parse(bad)).has_value()) << bad;
  }
  EXPECT_EQ(ReportFromJSON(json::parse(R"({"type":"vwap"})")).error(), ErrUnknownType);
}

TEST(KindsTest, TwentyThreeDistinctKeywords) {
  // The set drops duplicates, so a repeated keyword lowers the count. Adding a kind means raising
  // the number here.
  std::set<std::string_view> all(kind::kAll.begin(), kind::kAll.end());
  EXPECT_EQ(all.size(), 23u);
  // Each keyword must already be in the plain form, or Register would refuse it.
  for (std::string_view k : kind::kAll) EXPECT_EQ(stratutil::Keyword(k), k);
}

}  // namespace
}  // namespace qv::tool
