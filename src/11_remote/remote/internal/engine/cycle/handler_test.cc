// The cycle API and its two topics.
#include "11_remote/remote/internal/engine/cycle/handler.h"

#include <gtest/gtest.h>

#include "01_vocab/base/ids.h"
#include "02_util/jsonutil/parse.h"
#include "04_sql/sqlutil/document.h"
#include "06_records/cycle/report.h"
#include "11_remote/remote/remotetest/env.h"

namespace qv::remote::cycles {
namespace {

using testing::Env;
using testing::NextMessage;
using testing::Reply;
using P = user::Permissions;

// Follows one cycle from no session, through its start and completion, to its stored record. The
// steps depend on each other: the count and page checks near the end expect exactly the one cycle
// completed here.
TEST(CycleAPITest, ActiveCycleTopicsAndRecords) {
  Env env;
  auto reader = Env::WithCookie(env.CookieWith(P::kEngineCyclesRead));
  Reply none = env.Call("GET", "/api/engine/cycles/active", "", reader);
  // With no session open the active cycle carries kZeroID, which FetchActive answers with
  // ErrSessionNotStarted.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Message(), "engine cycle execution session not started");
  auto ws = env.Dial(reader);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Env::Subscribe(**ws, "start@engine.cycles.active", 1));
  ASSERT_TRUE(Env::Subscribe(**ws, "completion@engine.cycles.active", 2));

  env.cycles->StartSession();
  std::string session = env.cycles->SessionID();
  Reply waiting = env.Call("GET", "/api/engine/cycles/active", "", reader);
  ASSERT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.JSON()["session_id"], session);
  // An open session is enough for a 200. Before its first cycle the number is 0.
  EXPECT_EQ(waiting.JSON()["number"], 0);

  // A cycle whose snapshot carries a Telegram token.
  auto snapshot = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(
      R"({"config":{"id":"x","name":"c","scheme":{"scouts":{"telegram":{"token":"1:secret"}}}},"session":{}})"));
  cycle::Report report(snapshot);
  env.cycles->Start(Context(), report);
  nlohmann::json started = NextMessage(**ws);
  EXPECT_EQ(started["topic"], "pub~start@engine.cycles.active");
  EXPECT_EQ(started["payload"]["session_id"], session);
  EXPECT_EQ(started["payload"]["number"], 1);
  Reply running = env.Call("GET", "/api/engine/cycles/active", "", reader);
  EXPECT_EQ(running.JSON()["number"], 1);
  // The topic and the fetch must give the same start time, so a client can match one with the
  // other.
  EXPECT_EQ(running.JSON()["started_at"], started["payload"]["started_at"]);

  env.cycles->Complete(Context(), report);
  nlohmann::json completed = NextMessage(**ws);
  EXPECT_EQ(completed["topic"], "pub~completion@engine.cycles.active");
  EXPECT_EQ(completed["payload"]["number"], 1);
  // The completion message is CoreToJSON alone; the report is served only by the fetches.
  EXPECT_FALSE(completed["payload"].contains("report"));
  // The id is learned from the message and used at once, so the record must already be stored when
  // the completion is announced.
  std::string id = completed["payload"]["id"];

  Reply stored = env.Call("GET", "/api/engine/cycles/" + id, "", reader);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.JSON()["session_id"], session);
  EXPECT_EQ(stored.JSON()["report"]["snapshot"]["config"]["scheme"]["scouts"]["telegram"]["token"],
            "");
  // Searching the raw body catches the token anywhere in the answer, not just at the path checked
  // above.
  EXPECT_EQ(stored.body.find("1:secret"), std::string::npos);
  // A well-formed id without a record is a 404 from the store, while "1" is refused by the id
  // parser before any lookup.
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/" + NewSortableID(), "", reader).status, 404);
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/1", "", reader).Message(), "invalid id");

  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/count", "", reader).JSON(),
            nlohmann::json({{"count", 1}}));
  // Both query values are required. The missing limit is reported first, and the page only once a
  // limit is given.
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles", "", reader).Message(), "invalid limit");
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles?limit=5", "", reader).Message(), "invalid page");
  Reply page = env.Call("GET", "/api/engine/cycles?limit=5&page=1", "", reader);
  ASSERT_EQ(page.JSON()["cycles"].size(), 1u);
  EXPECT_EQ(page.JSON()["cycles"][0]["report"]["snapshot"]["config"]["scheme"]["scouts"]["telegram"]
                       ["token"],
            "");
  // One cycle by id answers as its item of the page.
  EXPECT_EQ(stored.JSON(), page.JSON()["cycles"][0]);
  // A page past the end is no error: "cycles" is an empty array, not null, and page_count still
  // tells that one page exists.
  Reply past = env.Call("GET", "/api/engine/cycles?limit=5&page=2", "", reader);
  EXPECT_EQ(past.JSON()["cycles"], nlohmann::json::array());
  EXPECT_EQ(past.JSON()["page_count"], 1);
  // An omitted report leaves the record without one, so the key is absent. A null "report" would
  // instead mean a report that could not be read.
  Reply bare = env.Call("GET", "/api/engine/cycles?limit=5&page=1&omissions=report", "", reader);
  EXPECT_FALSE(bare.JSON()["cycles"][0].contains("report"));

  // Between cycles: the last number, no start time.
  Reply between = env.Call("GET", "/api/engine/cycles/active", "", reader);
  EXPECT_EQ(between.JSON()["number"], 1);
  EXPECT_EQ(between.JSON()["started_at"], "0001-01-01T00:00:00Z");
  // Permission to read the engine state does not extend to its cycles.
  EXPECT_EQ(env.Call("GET", "/api/engine/cycles/count", "",
                     Env::WithCookie(env.CookieWith(P::kEngineStateRead)))
                .status,
            403);
}

// The page writes each stored report as text; the answer must be the one
// the report's tree gives, for reports in the stored form and any other.
TEST(CycleTextTest, TextIsTheTreesDump) {
  // The first group is in the stored form, so AppendReport copies the text and cuts out only a
  // string token: "1:secret" becomes "". A token of 7 stays, since only strings are blanked. A
  // telegram array, or a token one level deeper under "x", is off the path and stays too. The
  // later group must go through the tree, which rewrites it, for example 1.50 as 1.5.
  const std::string reports[] = {
      R"({"build_info":{"v":"1"},"snapshot":{"config":{"id":"x","scheme":{"scouts":{"telegram":{"token":"1:secret","chat":5}}}},"session":{}},"symbols":{}})",
      R"({"snapshot":{"config":{"scheme":{"scouts":{"telegram":{"token":""}}}}}})",
      R"({"snapshot":{"config":{"scheme":{"scouts":{"telegram":{"token":7}}}}}})",
      R"({"snapshot":{"config":{"scheme":{"scouts":{"telegram":[{"token":"a"}]}}}}})",
      R"({"snapshot":{"config":{"scheme":{"scouts":{"telegram":{"x":{"token":"a"}}}}}}})",
      R"({"snapshot":null,"symbols":{"BTC_USDT":{"s":{"interrupted":true}}}})",
      "{\"symbols\":{\"\xC3\xA9\":{\"q\\\"\\\\\\n\\u0001\":[1.5,-0.0,1e+20,-9223372036854775808,"
      "18446744073709551615,\"\xF0\x9F\x98\x80\"]}}}",
      // Not in the stored form: whitespace, other escapes and numbers,
      // repeated keys.
      R"({ "snapshot" : {"config":{"scheme":{"scouts":{"telegram":{"token":"s"}}}}} })",
      R"({"snapshot":{"config":{"scheme":{"scouts":{"telegram":{"token":"\u0041"}}}}}})",
      R"({"a":"caf\u00e9\/","b":[1E5,1.50,-0,18446744073709551616]})",
      R"({"snapshot":{"config":{"scheme":{"scouts":{"telegram":{"token":"a","token":"b"}}}}}})",
      R"([1,2])",
      R"("text")",
  };
  // Each text is written by both routes, CycleToJSON and AppendCycleText, and compared byte for
  // byte.
  for (const std::string& text : reports) {
    SCOPED_TRACE(text);
    cycle::Cycle c;
    c.ID = NewSortableID();
    c.SessionID = NewSortableID();
    c.Number = 3;
    auto doc = cycle::NewRawReport();
    ASSERT_FALSE(doc->Scan(sqlutil::Value::Kind::kBlob, text));
    c.Report = std::move(doc);
    auto tree = CycleToJSON(c);
    ASSERT_TRUE(tree);
    std::string out;
    ASSERT_FALSE(AppendCycleText(out, c));
    // These dump arguments must match those of the handler's own Dump. The replace handler writes
    // invalid UTF-8 as U+FFFD where the default would throw.
    EXPECT_EQ(out, tree->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // Only the first report contains this word, so that is the case where the check can fail.
    EXPECT_EQ(out.find("secret"), std::string::npos);
  }
  // Without a report the text is just the core, with its closing brace kept.
  cycle::Cycle bare;
  std::string out;
  ASSERT_FALSE(AppendCycleText(out, bare));
  EXPECT_EQ(out, CycleToJSON(bare)->dump());
}

// A report that does not read fails alone: its item says so, in the text
// as in the tree, and the page goes on.
TEST(CycleTextTest, BrokenReportFailsItsItemAlone) {
  // This type is not a RawDocument, so AppendCycleText cannot use the text in place and has to
  // call Value, whose error ends up in the item.
  class Unreadable final : public sqlutil::Document {
   public:
    Error Scan(sqlutil::Value::Kind, std::string_view) override { return Error(); }
    Result<std::string> Value() const override { return Fail(jsonutil::ErrTooDeep); }
  };
  struct Case {
    std::shared_ptr<const sqlutil::Document> report;
    std::string error;
  };
  // The first text is cut off after "a":. Its expected message includes the parser's cause, which
  // is added only when Value itself fails; a failure inside AppendReport would give the bare
  // sentence.
  const Case cases[] = {
      {std::make_shared<sqlutil::RawDocument>(cycle::ErrInvalidReportDataType, "{\"a\":"),
       "cannot read the stored cycle report: [json.exception.parse_error.101]"},
      {std::make_shared<Unreadable>(),
       "cannot read the stored cycle report: json: nesting exceeds 512 levels"},
  };
  for (const Case& c : cases) {
    cycle::Cycle cy;
    cy.ID = "a";
    cy.Report = c.report;
    std::string out;
    // Success is returned even though the report is unreadable. FetchMany relies on this, since an
    // error here would replace the whole page.
    ASSERT_FALSE(AppendCycleText(out, cy));
    // Parsing also proves that the item is still a complete JSON object after the failure.
    nlohmann::ordered_json item = nlohmann::ordered_json::parse(out);
    EXPECT_TRUE(item["report"].is_null()) << out;
    // Only the start is compared, because the rest of a parse error is the JSON library's own
    // wording.
    EXPECT_TRUE(item["report_error"].get<std::string>().starts_with(c.error)) << out;
    EXPECT_EQ(item["id"], "a");
    auto tree = CycleToJSON(cy);
    ASSERT_TRUE(tree);
    // An ordered_json compares its members in order, so both routes must also place "report" and
    // "report_error" alike.
    EXPECT_EQ(*tree, item);
  }
}

}  // namespace
}  // namespace qv::remote::cycles
