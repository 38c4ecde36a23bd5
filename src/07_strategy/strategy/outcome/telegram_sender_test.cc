/*
 * Runs decoded senders through a real Telegram client that talks to a fake Bot API, so order, text
 * and stopping are judged by what the API received. The fake input supplies the context data and
 * the client, and records what is published. Where a send fails, a crash capture checks that the
 * cause is reported or logged without the bot's token. The tests outside the fixture leave the
 * client unset and cover refusal, validation and binding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "05_http/httpclient/client.h"
#include "05_http/telegram/client.h"
#include "05_http/telegram/telegramtest/fake_bot_api.h"
#include "07_strategy/strategy/outcome/outcometest/fake_input.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

namespace qv::outcome {
namespace {

using nlohmann::json;
using outcometest::Decode;
using outcometest::Dump;
using stratutil::Value;

// Shared by the fake API and the client, and searched for in the crash texts and log lines, where
// it must not appear.
constexpr char kToken[] = "123456:test-token";

// The fake API is a member, so it is already there when SetUp asks for its address, and it is
// declared before the client so that it outlives it.
class TelegramSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telegram::ClientOptions opts;
    // Points the client at the fake instead of the public Bot API.
    opts.api_base = api_.Base();
    auto c =
        telegram::NewClient(Context::Background(), httpclient::New(30 * kSecond), kToken, opts);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    // Stays null when SetUp failed before setting it, and TearDown runs even then.
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
  }

  // Chats are pasted in as a raw JSON array and the message goes between quotes unescaped, so a
  // message holding a quote or backslash must come already escaped. If decoding fails, the test is
  // marked failed and null is returned.
  static OutcomePtr Sender(const std::string& chats, const std::string& message) {
    auto o = Decode(R"({"type":"telegram-sender","context_id":"tg","chatrooms":)" + chats +
                    R"(,"message":")" + message + R"("})");
    EXPECT_TRUE(o.has_value()) << o.error().Text();
    return o ? *o : nullptr;
  }

  // Chat 404 does not exist.
  telegramtest::FakeBotAPI api_{
      {.token = kToken, .has_chat = [](int64_t chat) { return chat != 404; }}};
  std::shared_ptr<telegram::Client> client_;
};

TEST_F(TelegramSenderTest, SendsTheFilledTextToEveryChatInOrder) {
  // Covers three kinds of placeholder: the symbol, a tool's value, and a path that holds nothing
  // but has a default after the colon. With rsi at 28.5 they become BTC_USDT, 28.5 and "!".
  OutcomePtr o = Sender("[200,-100]", "{{symbol}} rsi {{tools.rsi.value}}{{tools.x:!}}");
  outcometest::FakeInput in;
  in.telegram = client_;
  in.SetToolData("rsi", "value", Decimal::MustParse("28.5"));
  ReportPtr r = o->Exec(in);
  const std::string text = "BTC_USDT rsi 28.5!";
  EXPECT_EQ(Dump(*r), R"({"type":"telegram-sender","message":")" + text + "\"}");
  EXPECT_FALSE(r->Failed());
  EXPECT_EQ(in.Published("outcomes.tg.message"), Value(text));
  // 200 comes before -100, so the chats are taken in list order and not sorted.
  EXPECT_EQ(api_.Sent(), (std::vector<std::pair<int64_t, std::string>>{{200, text}, {-100, text}}));

  // A placeholder whose path holds nothing and has no default becomes "".
  outcometest::FakeInput bare;
  bare.telegram = client_;
  EXPECT_EQ(Dump(*Sender("[1]", "[{{tools.none.value}}]")->Exec(bare)),
            R"({"type":"telegram-sender","message":"[]"})");
}

TEST_F(TelegramSenderTest, TheFirstFailedSendStopsIt) {
  // Set up before Exec, since the cause is reported while the sender runs.
  tooltest::CrashCapture crashes;
  outcometest::FakeInput in;
  in.telegram = client_;
  ReportPtr r = Sender("[1,404,2]", "hello")->Exec(in);
  // The Bot API's refusal carries no status: an internal failure.
  EXPECT_EQ(Dump(*r), R"({"type":"telegram-sender","error":"internal error"})");
  EXPECT_EQ(in.Published("outcomes.tg.error"), Value(std::string("internal error")));
  // Only chat 1 is there: 404 was refused and 2 was never tried.
  EXPECT_EQ(api_.Sent(), (std::vector<std::pair<int64_t, std::string>>{{1, "hello"}}));
  std::vector<std::string> texts = crashes.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The outcome's own report says just "internal error", so the crash text is where the cause must
  // be found. Bot API request paths contain the token, and an error quoting the address would
  // carry it along.
  EXPECT_NE(texts[0].find("chat not found"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find(kToken), std::string::npos) << texts[0];
}

// Without a crash report address the cause goes to the log, which must not
// hold the bot's token either.
TEST_F(TelegramSenderTest, WithoutCrashReportingTheCauseIsLoggedWithoutTheToken) {
  tooltest::CrashCapture crashes(tooltest::CrashCapture::kNoAddress);
  outcometest::FakeInput in;
  in.telegram = client_;
  ReportPtr r = Sender("[404]", "hello")->Exec(in);
  EXPECT_EQ(Dump(*r), R"({"type":"telegram-sender","error":"internal error"})");
  std::vector<std::string> logged = crashes.Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("chat not found"), std::string::npos) << logged[0];
  // The log line names the kind of outcome that failed, which the cause alone does not tell.
  EXPECT_NE(logged[0].find(R"("node":"telegram-sender")"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find(kToken), std::string::npos) << logged[0];
  EXPECT_TRUE(crashes.Texts().empty());
}

// The fake input has no client set, and its error reaches the report word for word, not as
// "internal error", and raises no crash report.
TEST(TelegramSenderNoClientTest, RefusesWithoutTelegram) {
  tooltest::CrashCapture crashes;
  auto o = Decode(R"({"type":"telegram-sender","chatrooms":[1],"message":"hi"})");
  ASSERT_TRUE(o.has_value());
  outcometest::FakeInput in;
  EXPECT_EQ(Dump(*(*o)->Exec(in)),
            R"({"type":"telegram-sender","error":"telegram is not configured"})");
  // The document gives no context id, so the middle part of the path is empty.
  EXPECT_EQ(in.Published("outcomes..error"), Value(std::string("telegram is not configured")));
  EXPECT_TRUE(crashes.Texts().empty());
}

TEST(TelegramSenderNoClientTest, ValidationAndBinding) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // All four decode, so the faults come from Validate alone. A missing list and an empty one give
  // the same message.
  const Case cases[] = {
      {R"({"type":"telegram-sender","chatrooms":[1],"message":"hi"})", ""},
      {R"({"type":"telegram-sender","chatrooms":[],"message":"hi"})",
       "chatrooms: cannot be blank."},
      {R"({"type":"telegram-sender","message":"hi"})", "chatrooms: cannot be blank."},
      {R"({"type":"telegram-sender","chatrooms":[1],"message":""})",
       "message: empty context string."},
  };
  for (const Case& c : cases) {
    auto o = Decode(c.doc);
    ASSERT_TRUE(o.has_value()) << c.doc;
    qv::Error err = (*o)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.doc;
  }
  // Binding asks nothing of Telegram, unless told to fail.
  tooltest::FakeBindInput bind;
  auto o = Decode(R"({"type":"telegram-sender","chatrooms":[1],"message":"hi"})");
  EXPECT_FALSE((*o)->Bind(bind));
  // This document lacks both chats and message, yet the error is the one asked for by bind_err:
  // Bind does not validate.
  auto failing = Decode(R"({"type":"telegram-sender","bind_err":true})");
  EXPECT_EQ((*failing)->Bind(bind).Text(), "error");
}

}  // namespace
}  // namespace qv::outcome
