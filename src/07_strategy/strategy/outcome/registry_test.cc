/*
 * Checks the outcome kinds as one set, through the default registry that their start-up
 * registrations fill. Documents go through Decode or ReportFromJSON and back through Dump, so
 * comparing strings covers values, omitted members and key order together. The list tests then use
 * Outcomes and Reports for what only shows with several elements: where decoding stops, which
 * outcomes still run or bind, and how errors are indexed. The placeholder kind serves there as a
 * neighbour that does nothing.
 */
#include "07_strategy/strategy/outcome/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/outcome/kinds.h"
#include "07_strategy/strategy/outcome/outcomes.h"
#include "07_strategy/strategy/outcome/outcometest/fake_input.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

namespace qv::outcome {
namespace {

using nlohmann::json;
using outcometest::Decode;
using outcometest::Dump;

// Keywords is expected in sorted order, hence the sort. The test fails both when a kind in kAll is
// not registered and when a registered one is absent from kAll.
TEST(RegistryTest, EveryKindIsRegistered) {
  std::vector<std::string> want(kind::kAll.begin(), kind::kAll.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Registry::Default().Keywords(), want);
}

// Each kind decodes and writes back its canonical form, keys in order.
TEST(RegistryTest, KindsRoundTrip) {
  // The short forms pin down which members vanish when unset: an order-canceller without a side
  // writes none, while a telegram-sender writes its chatrooms and message even when empty. The
  // place of bind_err differs by kind, after the type for custom and before it for placeholder.
  const char* docs[] = {
      R"({"type":"custom","bind_err":true,"context_id":"h","description":"d",)"
      R"("url":"https://x/y","key":"k","secret":"s","payload":["{{symbol}}"]})",
      R"({"type":"custom","url":"https://x/y"})",
      R"({"type":"order-canceller","context_id":"c","description":"d","side":"sell"})",
      R"({"type":"order-canceller"})",
      R"({"type":"order-placer","context_id":"p","description":"d","percent":true,)"
      R"("quantity":"50","side":"buy","price":"ask"})",
      R"({"type":"sequence","context_id":"s","description":"d","outcomes":[)"
      R"({"type":"placeholder"},{"bind_err":true,"type":"placeholder"}],)"
      R"("operator":"or","mode":"full-serial"})",
      R"({"type":"telegram-sender","bind_err":true,"context_id":"t","description":"d",)"
      R"("chatrooms":[-100123,7],"message":"hi {{symbol}}"})",
      R"({"type":"telegram-sender","chatrooms":[],"message":""})",
      R"({"type":"placeholder"})",
      R"({"bind_err":true,"description":"d","type":"placeholder"})",
  };
  for (const char* doc : docs) {
    Result<OutcomePtr> o = Decode(doc);
    ASSERT_TRUE(o.has_value()) << doc << ": " << o.error().Text();
    // Reparsing into ordered_json evens out the spacing but keeps the member order, so a kind that
    // writes its keys in another order fails here.
    EXPECT_EQ(Dump(**o), nlohmann::ordered_json::parse(doc).dump()) << doc;
  }
}

TEST(RegistryTest, DecodingIsForgivingOfTheKeywordOnly) {
  struct Case {
    const char* doc;
    const char* want;  // the encoding, or the error
  };
  // Case and outer spaces are ignored in the type and the side, and case in member names. A
  // numeric quantity is written back as a string, percent appears as false though it was not
  // given, and the unknown member extra is dropped. An underscore for the hyphen is not forgiven.
  // In a sequence, the error of a nested outcome comes out unchanged.
  const Case cases[] = {
      {R"({"type":" Order-Placer ","quantity":1,"side":" BUY ","price":"last","extra":1})",
       R"({"type":"order-placer","percent":false,"quantity":"1","side":"buy","price":"last"})"},
      {R"({"TYPE":"placeholder","Description":"x"})",
       R"({"description":"x","type":"placeholder"})"},
      {R"({"type":"order_placer"})", "unknown type"},
      {R"({"type":""})", "unknown type"},
      {R"({"description":"no type"})", "unknown type"},
      {R"({"type":7})", "invalid type"},
      {R"(["placeholder"])", "invalid outcome"},
      {R"({"type":"custom","url":5})", "invalid url"},
      {R"({"type":"custom","context_id":"a.b"})", "invalid context id"},
      {R"({"type":"order-placer","price":"close"})", "invalid ticker field"},
      {R"({"type":"order-placer","quantity":"lots"})", "invalid quantity"},
      {R"({"type":"order-canceller","side":"hold"})", "invalid side"},
      {R"({"type":"telegram-sender","chatrooms":["a"]})", "invalid chatrooms"},
      {R"({"type":"sequence","operator":"xor"})", "invalid sequence operator"},
      {R"({"type":"sequence","mode":"serial"})", "invalid sequence mode"},
      {R"({"type":"sequence","outcomes":[{"type":"nope"}]})", "unknown type"},
  };
  for (const Case& c : cases) {
    Result<OutcomePtr> o = Decode(c.doc);
    EXPECT_EQ(o ? Dump(**o) : o.error().Text(), c.want) << c.doc;
  }
}

// The id belongs to the decoded object and is not written to JSON, so two decodes of one document
// differ in ID and still dump alike.
TEST(RegistryTest, EveryDecodeGivesAFreshID) {
  const char* doc = R"({"type":"order-canceller"})";
  auto a = Decode(doc);
  auto b = Decode(doc);
  ASSERT_TRUE(a && b);
  // InternalID is not a base of Outcome, so getting from one to the other needs a dynamic_cast on
  // the complete object.
  auto* ia = dynamic_cast<const stratutil::InternalID*>(a->get());
  auto* ib = dynamic_cast<const stratutil::InternalID*>(b->get());
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(ia->ID().size(), 16u);
  EXPECT_NE(ia->ID(), ib->ID());
  EXPECT_EQ(Dump(**a), Dump(**b));
}

TEST(OutcomesTest, AListFailsOnItsFirstBadElement) {
  Outcomes list;
  // UnmarshalJSON returns an error, so false means success. The list is filled first to make the
  // emptying by the failed call below visible.
  ASSERT_FALSE(list.UnmarshalJSON(json::parse(R"([{"type":"placeholder"}])")));
  ASSERT_EQ(list.size(), 1u);
  qv::Error err = list.UnmarshalJSON(
      json::parse(R"([{"type":"placeholder"},{"type":"bogus"},{"type":"placeholder"}])"));
  EXPECT_EQ(err.Text(), "unknown type");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.UnmarshalJSON(json::object()).Text(), "invalid outcomes");
}

// Exec and Bind treat a failure differently: Exec goes on to the remaining outcomes after the
// canceller's error, while Bind stops at the placeholder that is told to fail.
TEST(OutcomesTest, RunsEveryOutcomeAndBindsUntilTheFirstFailure) {
  Result<Outcomes> list = Outcomes::FromJSON(json::parse(
      R"([{"type":"order-canceller","context_id":"c"},{"type":"placeholder","bind_err":true},)"
      R"({"type":"order-placer","quantity":1,"side":"sell","price":"last"}])"));
  ASSERT_TRUE(list.has_value()) << list.error().Text();

  outcometest::FakeInput in;
  // A status of 400 lets this text appear in the report; a failure without a status would read
  // internal error.
  in.orders_error = errutil::NewStatus(400, "no listing today");
  // No BTC position is set, so the sale of 1 is cut to what is held. The order is still placed,
  // with quantity 0.
  in.ticker = chartutil::Ticker{.Last = Decimal::FromInt(10)};
  Reports reports = list->Exec(in);
  nlohmann::ordered_json j;
  reports.MarshalJSON(j);
  EXPECT_EQ(j.dump(), R"([{"type":"order-canceller","error":"no listing today"},)"
                      R"({"type":"placeholder"},)"
                      R"({"type":"order-placer","id":"o1","quantity":"0","price":"10"}])");
  EXPECT_FALSE(reports.IsInterrupted());

  tooltest::FakeBindInput bind;
  // Subscriptions made before the failure remain, so the canceller's is still there afterwards.
  EXPECT_EQ(list->Bind(bind).Text(), "error");
  // The third outcome was never bound.
  EXPECT_EQ(bind.subscriptions, std::set<std::string>{"order:open"});
}

TEST(OutcomesTest, ValidationFilesErrorsByIndex) {
  Result<Outcomes> list = Outcomes::FromJSON(json::parse(
      R"([{"type":"placeholder"},{"type":"order-canceller","side":""},{"type":"custom"}])"));
  ASSERT_TRUE(list.has_value());
  // Indexes start at zero, and valid elements produce no entry; a canceller with a blank side is
  // one of them. The custom outcome's own errors are nested in parentheses under its index.
  EXPECT_EQ(list->Validate().Text(), "2: (url: cannot be blank.).");
  // A null entry does not break validation but is reported as missing, next to the error already
  // found.
  list->push_back(nullptr);
  EXPECT_EQ(list->Validate().Text(), "2: (url: cannot be blank.); 3: is required.");
}

TEST(ReportsTest, DecodeByType) {
  struct Case {
    const char* doc;
    const char* want;  // the encoding, or the error
  };
  // A report with an error text decodes under an unregistered type, as whatever with boom shows;
  // without the error the same type is unknown. Numbers are not treated alike: a price may come as
  // 2000 and is written as a string, but a count given as a string is refused.
  const Case cases[] = {
      {R"({"type":"custom"})", R"({"type":"custom"})"},
      {R"({"type":"order-canceller","count":3})", R"({"type":"order-canceller","count":3})"},
      {R"({"type":"order-placer","id":"x1","quantity":"0.5","price":2000})",
       R"({"type":"order-placer","id":"x1","quantity":"0.5","price":"2000"})"},
      {R"({"type":"telegram-sender","message":"sent"})",
       R"({"type":"telegram-sender","message":"sent"})"},
      {R"({"type":"placeholder"})", R"({"type":"placeholder"})"},
      {R"({"type":"sequence","outcomes":[{"type":"custom","error":"down"},{"type":"custom"}]})",
       R"({"type":"sequence","outcomes":[{"type":"custom","error":"down"},{"type":"custom"}]})"},
      {R"({"type":" CUSTOM ","error":"interrupted"})",
       R"({"type":"custom","error":"interrupted"})"},
      {R"({"type":"whatever","error":"boom"})", R"({"type":"whatever","error":"boom"})"},
      {R"({"type":"whatever"})", "unknown type"},
      {R"({"error":""})", "unknown type"},
      {R"({"type":"custom","error":1})", "invalid error"},
      {R"({"type":"order-canceller","count":"3"})", "invalid count"},
      {R"(7)", "invalid report"},
  };
  for (const Case& c : cases) {
    Result<ReportPtr> r = ReportFromJSON(json::parse(c.doc));
    EXPECT_EQ(r ? Dump(**r) : r.error().Text(), c.want) << c.doc;
  }
}

TEST(ReportsTest, Interruption) {
  // A decoded error report is never interrupted, whatever its text.
  Result<ReportPtr> decoded =
      ReportFromJSON(json::parse(R"({"type":"custom","error":"interrupted"})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE((*decoded)->IsInterrupted());
  EXPECT_TRUE((*decoded)->Failed());

  // Neither element counts as interrupted, the second one having been decoded from text, so the
  // list does not either.
  Result<Reports> list = Reports::FromJSON(
      json::parse(R"([{"type":"placeholder"},{"type":"order-placer","error":"interrupted"}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->IsInterrupted());
  // Made from the error value itself, this report does count, and one such element is enough for
  // the whole list.
  list->push_back(NewReportError(kind::kOrderPlacer, stratutil::ErrInterrupted));
  EXPECT_TRUE(list->IsInterrupted());
  // The encoding equals that of the decoded report before it, so the interrupted state is lost on
  // a trip through JSON.
  EXPECT_EQ(Dump(*(*list)[2]), R"({"type":"order-placer","error":"interrupted"})");
  EXPECT_EQ(Reports::FromJSON(json::parse(R"([{"type":"custom"},{"type":"x"}])")).error().Text(),
            "unknown type");
}

}  // namespace
}  // namespace qv::outcome
