/*
 * Drives the telegram-matcher tool from its JSON document against a fake Bot API. The fixture
 * tests decode a tool, bind it for a symbol, deliver messages through the fake and run the tool,
 * then check its reports and, in places, the values published under tools.tg. Binding comes before
 * the deliveries because the matcher that collects messages for a symbol exists only from then on.
 * The fixture shares one client between bindings and runs. The plain tests at the end do without a
 * client and cover the refusal, validation and the JSON round trip.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "05_http/httpclient/client.h"
#include "05_http/telegram/client.h"
#include "05_http/telegram/telegramtest/fake_bot_api.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/tool_text.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;
using tooltest::MustDecode;
using tooltest::Written;

constexpr char kToken[] = "123456:test-token";

// A matcher of alice and bob in chat 100, with a pattern filled from
// context data, permitting on at least one match.
std::string MatcherDoc(const std::string& pattern, const std::string& op = "ge",
                       const std::string& target = "1") {
  // The pattern is pasted in without JSON escaping, so a quote or backslash in it must arrive
  // already escaped. With the defaults the condition reads "match count ge 1".
  return R"({"type":"telegram-matcher","context_id":"tg","chatrooms":[100],)"
         R"("usernames":["alice","bob"],"patterns":[")" +
         pattern + R"("],"condition":{"type":"constant","operator":")" + op + R"(","target":")" +
         target + R"("}})";
}

class TelegramMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telegram::ClientOptions opts;
    opts.api_base = api_.Base();
    auto c =
        telegram::NewClient(Context::Background(), httpclient::New(30 * kSecond), kToken, opts);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    // A test may already have closed and reset the client itself, in which case there is nothing
    // left to close.
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
  }

  // Binds t for symbol and returns the binding.
  std::unique_ptr<tooltest::FakeBindInput> Bind(const Tool& t,
                                                asset::Symbol symbol = asset::Symbol("BTC",
                                                                                     "USDT")) {
    // The returned input holds the clean-ups that the binding put in waste, so a test can count
    // them or run one by hand.
    auto bind = std::make_unique<tooltest::FakeBindInput>(symbol);
    bind->telegram = client_;
    qv::Error err = t.Bind(*bind);
    EXPECT_FALSE(err) << err.Text();
    return bind;
  }
  // One live run; the input keeps the context data set on it.
  ReportPtr Run(const Tool& t, tooltest::FakeInput& in) {
    in.telegram = client_;
    // Cleared so that the expectations after a run see only what that run published, even when the
    // same input is used again.
    in.published.clear();
    t.PrepareExec(in);
    return t.Exec(in);
  }

  // Declared before client_, so it is destroyed after it: members go in reverse order, and the
  // fixture's hold on the client ends while the fake server still exists.
  telegramtest::FakeBotAPI api_{{.token = kToken}};
  std::shared_ptr<telegram::Client> client_;
};

TEST_F(TelegramMatcherTest, CountsTheListedSendersMatchesSinceThePreviousRun) {
  // For BTC/USDT the placeholder becomes BTC_USDT, giving "^buy BTC_USDT$". Of the five deliveries
  // below only the first and the last pass chat, sender and pattern, so the count is 2, and 2 ge 1
  // permits.
  ToolPtr t = MustDecode(MatcherDoc("^buy {{symbol}}$"));
  auto bind = Bind(*t);
  EXPECT_EQ(bind->waste.size(), 1u);
  api_.Deliver("alice", 100, "buy BTC_USDT");
  api_.Deliver("alice", 300, "buy BTC_USDT");  // a chat not listed
  api_.Deliver("carol", 100, "buy BTC_USDT");  // a sender not listed
  api_.Deliver("bob", 100, "buy ETH_USDT");    // no pattern matches
  api_.Deliver("bob", 100, "buy BTC_USDT");

  tooltest::FakeInput in;
  ReportPtr r = Run(*t, in);
  EXPECT_TRUE(r->Permits());
  // The matches stand in delivery order and carry the filled pattern, not the template with its
  // placeholder.
  EXPECT_EQ(Written(*r),
            R"({"type":"telegram-matcher","permit":true,"condition":{"result":true,)"
            R"("type":"constant"},"matches":[{"pattern":"^buy BTC_USDT$","message":"buy BTC_USDT",)"
            R"("username":"alice","chatroom":100},{"pattern":"^buy BTC_USDT$",)"
            R"("message":"buy BTC_USDT","username":"bob","chatroom":100}]})");
  EXPECT_EQ(in.PublishedKeys("tg"), (std::vector<std::string>{"permit", "condition.result"}));
  EXPECT_EQ(in.Published("tools.tg.condition.result"), Value(true));

  // Nothing new: the matches were taken.
  r = Run(*t, in);
  // The count is now 0, and 0 ge 1 is false. That is an ordinary refusal, so "permit" is still
  // published, as false.
  EXPECT_FALSE(r->Permits());
  EXPECT_EQ(in.Published("tools.tg.permit"), Value(false));

  // The report reads back as it was written.
  api_.Deliver("alice", 100, "buy BTC_USDT");
  std::string doc = Written(*Run(*t, in));
  auto back = ReportFromJSON(json::parse(doc));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Comparing the two texts covers the whole report at once, the nested condition and the matches
  // included.
  EXPECT_EQ(Written(**back), doc);
  EXPECT_TRUE((*back)->Permits());
}

TEST_F(TelegramMatcherTest, NoMessageAtAllUnderEqualZero) {
  // The condition is "count equal 0", so silence permits. The three runs count 0, 1 and 0 again,
  // since the second run takes the message. The pattern has no anchors and so is found inside "red
  // alert".
  ToolPtr t = MustDecode(MatcherDoc("alert", "equal", "0"));
  auto bind = Bind(*t);
  tooltest::FakeInput in;
  EXPECT_TRUE(Run(*t, in)->Permits());
  api_.Deliver("alice", 100, "red alert");
  EXPECT_FALSE(Run(*t, in)->Permits());
  EXPECT_TRUE(Run(*t, in)->Permits());
}

TEST_F(TelegramMatcherTest, PatternsAreRefilledAtEveryRun) {
  // The text after the colon is the default. Binding has no value for tools.w.word and fills in
  // "^start$"; a run whose input holds "go" fills in "^go$".
  ToolPtr t = MustDecode(MatcherDoc("^{{tools.w.word:start}}$"));
  auto bind = Bind(*t);
  tooltest::FakeInput in;
  in.SetContextData(stratutil::ContextID::Unchecked("w"), "word", std::string("go"));

  // Until the first run, the patterns filled at binding apply.
  api_.Deliver("alice", 100, "go");
  api_.Deliver("alice", 100, "start");
  // Both messages were judged on arrival against "^start$", so "start" was kept and "go" dropped.
  // This run reports what was collected, although it also switches the pattern to "^go$" for later
  // messages.
  ReportPtr r = Run(*t, in);
  EXPECT_TRUE(r->Permits());
  EXPECT_NE(Written(*r).find(R"("message":"start")"), std::string::npos);
  EXPECT_EQ(Written(*r).find(R"("message":"go")"), std::string::npos);

  // From then on, the run's own.
  api_.Deliver("alice", 100, "start");
  // "start" arrived after the switch to "^go$" and is no longer a match, so the count is 0.
  EXPECT_FALSE(Run(*t, in)->Permits());
  api_.Deliver("alice", 100, "go");
  EXPECT_TRUE(Run(*t, in)->Permits());
}

TEST_F(TelegramMatcherTest, APatternThatDoesNotCompileLosesNoMatch) {
  tooltest::CrashCapture crashes;
  ToolPtr t = MustDecode(MatcherDoc("{{tools.w.word:x}}"));
  auto bind = Bind(*t);
  api_.Deliver("alice", 100, "x marks the spot");

  tooltest::FakeInput in;
  // The value turns the pattern into "(x", a group that is never closed. The message was already
  // collected under the default pattern "x".
  in.SetContextData(stratutil::ContextID::Unchecked("w"), "word", std::string("(x"));
  ReportPtr r = Run(*t, in);
  EXPECT_FALSE(r->Permits());
  EXPECT_EQ(Written(*r), R"({"type":"telegram-matcher","error":"internal error"})");
  EXPECT_EQ(in.Published("tools.tg.error"), Value(std::string("internal error")));
  // The report says only "internal error"; the failure leaves its one text with the capture, which
  // therefore has to be set up before the run.
  EXPECT_EQ(crashes.Texts().size(), 1u);

  // The match stays for the run that can read it.
  in.SetContextData(stratutil::ContextID::Unchecked("w"), "word", std::string("x"));
  // Succeeds only if the failed run stopped before taking the collected matches. A run must
  // therefore compile its patterns first and take afterwards.
  EXPECT_TRUE(Run(*t, in)->Permits());

  // A pattern that does not compile at binding fails the binding.
  tooltest::FakeBindInput bad;
  bad.telegram = client_;
  // Decoding accepts this document, and it is Bind that refuses the pattern. A failed binding
  // leaves no clean-up in waste.
  EXPECT_FALSE(MustDecode(MatcherDoc("(oops"))->Bind(bad).Text().empty());
  EXPECT_TRUE(bad.waste.empty());
}

TEST_F(TelegramMatcherTest, EachSymbolHasItsOwnMatcherUntilItsBindingIsReleased) {
  // One decoded tool serves both symbols, so what a matcher has collected cannot live in the tool
  // itself.
  ToolPtr t = MustDecode(MatcherDoc("now"));
  auto btc_bind = Bind(*t);
  auto eth_bind = Bind(*t, asset::Symbol("ETH", "USDT"));
  tooltest::FakeInput btc;
  tooltest::FakeInput eth(asset::Symbol("ETH", "USDT"));

  api_.Deliver("alice", 100, "now");
  EXPECT_TRUE(Run(*t, btc)->Permits());
  EXPECT_TRUE(Run(*t, eth)->Permits());  // BTC's run took only its own

  // Releasing BTC's binding removes its matcher; ETH's goes on collecting.
  ASSERT_EQ(btc_bind->waste.size(), 1u);
  EXPECT_FALSE(btc_bind->waste[0](Context::Background()));
  api_.Deliver("alice", 100, "now");
  EXPECT_FALSE(Run(*t, btc)->Permits());
  EXPECT_TRUE(Run(*t, eth)->Permits());

  // A clean-up that outlives the client is harmless.
  EXPECT_FALSE(client_->Close());
  // Empties the fixture's pointer so that TearDown does not close the client a second time.
  client_.reset();
  EXPECT_FALSE(eth_bind->waste[0](Context::Background()));
}

TEST(TelegramMatcherToolTest, WithoutTelegram) {
  ToolPtr t = MustDecode(MatcherDoc("x"));
  tooltest::FakeBindInput bind;
  EXPECT_EQ(t->Bind(bind).Text(), "telegram is not configured");
  EXPECT_TRUE(bind.waste.empty());

  tooltest::FakeInput in;
  // Called directly because Run belongs to the fixture and would supply a client. The failure
  // still comes back as a report and is published like any other.
  ReportPtr r = t->Exec(in);
  EXPECT_FALSE(r->Permits());
  EXPECT_EQ(Written(*r), R"({"type":"telegram-matcher","error":"telegram is not configured"})");
  EXPECT_EQ(in.Published("tools.tg.error"), Value(std::string("telegram is not configured")));

  // Back-tests have no messages: the tool permits and publishes nothing.
  in.published.clear();
  // Zero messages would fail "gt 5", so a permit here shows that the condition is not evaluated in
  // a back-test.
  EXPECT_TRUE(MustDecode(MatcherDoc("x", "gt", "5"))->ExecHistorical(in)->Permits());
  EXPECT_TRUE(in.published.empty());
}

TEST(TelegramMatcherToolTest, ValidationAndJSON) {
  struct Case {
    std::string doc;
    const char* want;
  };
  // Pairs a document with the exact validation text, where an empty text means valid. Placeholders
  // are filled with their defaults before the check, so "{{tools.x.y:(}}" is tested as "(" and
  // refused at index 0. Several failures are listed in alphabetical order of their keys.
  const Case cases[] = {
      {MatcherDoc("^buy {{symbol}}$"), ""},
      {MatcherDoc("{{tools.x.y:(}}"), "patterns: (0: invalid pattern.)."},
      {MatcherDoc("a", "ge", "-1"), "condition: (target: must be no less than 0.)."},
      {R"({"type":"telegram-matcher","chatrooms":[1],"usernames":["a"],"patterns":["a"],)"
       R"("condition":{"type":"ticker","operator":"ge","field":"last"}})",
       "condition: (field: must be a valid value; type: must be a valid value.)."},
      {R"({"type":"telegram-matcher","condition":{"type":"constant","operator":"ge","target":1}})",
       "chatrooms: cannot be blank; patterns: cannot be blank; usernames: cannot be blank."},
      {R"({"type":"telegram-matcher","chatrooms":[1],"usernames":["alice",""],"patterns":["a"],)"
       R"("condition":{"type":"constant","operator":"ge","target":"1"}})",
       "usernames: (1: cannot be blank.)."},
  };
  for (const Case& c : cases) {
    qv::Error err = MustDecode(c.doc)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.doc;
  }

  // The members stand in the order in which they are written, the condition's own included,
  // because the result is compared as text. A negative chat number has to survive the round trip
  // too.
  const char* doc =
      R"({"type":"telegram-matcher","context_id":"tg","description":"d","chatrooms":[-100123],)"
      R"("usernames":["alice"],"patterns":["{{symbol}}"],)"
      R"("condition":{"operator":"greater-than","target":"2","type":"constant"}})";
  nlohmann::ordered_json out;
  ASSERT_FALSE(MustDecode(doc)->MarshalJSON(out));
  EXPECT_EQ(out.dump(), doc);
  // Members of the wrong type fail the decoding itself, before any validation.
  EXPECT_FALSE(FromJSON(json::parse(R"({"type":"telegram-matcher","chatrooms":["a"]})")));
  EXPECT_FALSE(ReportFromJSON(json::parse(R"({"type":"telegram-matcher","matches":[1]})")));
}

}  // namespace
}  // namespace qv::tool
