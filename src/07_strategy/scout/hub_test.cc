/*
 * Drives a Hub through Configure, Telegram, Reset and Close with fake clients, and checks which
 * client it holds, how often each client was closed and what was logged. Each test builds its own
 * Fixture, whose factory records every client it makes in made, so a test can script a client's
 * close error and count its closes. An Error tests true when set, so EXPECT_FALSE on a Hub call
 * means that the call succeeded.
 */
#include "07_strategy/scout/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "03_log/logutil/sinks.h"

namespace qv::scout {
namespace {

class FakeTelegram final : public telegram::Telegram {
 public:
  // Counts the call before answering, so a refused close counts too: one refusal and one success
  // give closes == 2.
  Error Close() override {
    ++closes;
    return close_err;
  }
  Error CreateMatcher(const std::string&, const std::vector<std::string>&,
                      const std::vector<int64_t>&, const std::vector<std::string>&) override {
    return Error();
  }
  std::vector<telegram::Match> Extract(const std::string&) override { return {}; }
  Error SendMessage(const Context&, int64_t, std::string_view) override { return Error(); }
  Error UpdateMatcher(const std::string&, const std::vector<std::string>&) override {
    return Error();
  }
  void RemoveMatcher(const std::string&) override {}

  int closes = 0;
  Error close_err;
};

const Error kRejected = errutil::New(401, "telegram: unauthorized");

struct Fixture {
  // The factory captures this, so a Fixture must stay where it was built; in a copy, the hub would
  // still append to the first object's made.
  Fixture()
      : sink(std::make_shared<logutil::MemorySink>()),
        hub(logutil::Logger(sink), nullptr,
            [this](const Context&,
                   const std::string& token) -> Result<std::shared_ptr<telegram::Telegram>> {
              // Returns before made grows, so a rejected token leaves no entry and made[i] is the
              // i-th client really handed to the hub.
              if (token == "bad") return Fail(kRejected);
              made.push_back(std::make_shared<FakeTelegram>());
              return made.back();
            }) {}
  Config Token(std::string t) { return Config{.Telegram = {.Token = std::move(t)}}; }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(nlohmann::json::parse(r)["message"]);
    return out;
  }

  // Declared ahead of hub because the hub's logger is built from it; the hub is also destroyed
  // first, while sink and made still exist.
  std::shared_ptr<logutil::MemorySink> sink;
  std::vector<std::shared_ptr<FakeTelegram>> made;
  Hub hub;
};

bool NotConfigured(const Result<std::shared_ptr<telegram::Telegram>>& r) {
  return !r && r.error().Is(ErrTelegramNotConfigured) && errutil::Code(r.error()) == 424 &&
         r.error().Text() == "telegram is not configured";
}

TEST(HubTest, UnconfiguredAndEmptyToken) {
  Fixture f;
  EXPECT_TRUE(NotConfigured(f.hub.Telegram()));
  // An empty token is a valid configuration: it succeeds and is logged, but the factory is not
  // called.
  EXPECT_FALSE(f.hub.Configure(Context(), f.Token("")));
  EXPECT_TRUE(NotConfigured(f.hub.Telegram()));
  EXPECT_EQ(f.Messages(), std::vector<std::string>{"configured"});
  EXPECT_TRUE(f.made.empty());
}

TEST(HubTest, ResetDropsClientOnce) {
  Fixture f;
  ASSERT_FALSE(f.hub.Configure(Context(), f.Token("123:abc")));
  auto t = f.hub.Telegram();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get(), f.made[0].get());

  EXPECT_FALSE(f.hub.Reset());
  EXPECT_FALSE(f.hub.Configure(Context(), f.Token("")));
  EXPECT_TRUE(NotConfigured(f.hub.Telegram()));
  EXPECT_FALSE(f.hub.Reset());
  // The first Reset already closed the client, so the later Reset and this Close find none and the
  // count stays at 1.
  EXPECT_FALSE(f.hub.Close());
  EXPECT_EQ(f.made[0]->closes, 1);
}

TEST(HubTest, FailedCloseKeepsClient) {
  Fixture f;
  ASSERT_FALSE(f.hub.Configure(Context(), f.Token("123:abc")));
  f.made[0]->close_err = NewError("busy");
  EXPECT_EQ(f.hub.Reset().Text(), "busy");
  // The client stays available after the failed Reset, which lets the Close below try again.
  EXPECT_TRUE(f.hub.Telegram());
  f.made[0]->close_err = Error();
  EXPECT_FALSE(f.hub.Close());
  EXPECT_EQ(f.made[0]->closes, 2);
  EXPECT_TRUE(NotConfigured(f.hub.Telegram()));
}

TEST(HubTest, ConfiguringAgainClosesTheHeldClient) {
  Fixture f;
  ASSERT_FALSE(f.hub.Configure(Context(), f.Token("123:abc")));
  ASSERT_FALSE(f.hub.Configure(Context(), f.Token("456:def")));
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.made[0]->closes, 1);
  EXPECT_EQ(f.hub.Telegram()->get(), f.made[1].get());

  // An old client that cannot be closed stays held; the new one goes.
  f.made[1]->close_err = NewError("busy");
  EXPECT_EQ(f.hub.Configure(Context(), f.Token("789:ghi")).Text(), "busy");
  // The third client exists by the time closing the second one fails, so the hub must close it
  // itself.
  EXPECT_EQ(f.made[2]->closes, 1);
  EXPECT_EQ(f.hub.Telegram()->get(), f.made[1].get());
  f.made[1]->close_err = Error();
  EXPECT_FALSE(f.hub.Close());
  EXPECT_EQ(f.made[0]->closes, 1);
}

TEST(HubTest, RejectedTokenLeavesHubUnchanged) {
  Fixture f;
  Error err = f.hub.Configure(Context(), f.Token("bad"));
  EXPECT_TRUE(err.Is(kRejected));
  EXPECT_TRUE(NotConfigured(f.hub.Telegram()));

  ASSERT_FALSE(f.hub.Configure(Context(), f.Token("123:abc")));
  // The factory fails before the held client is touched, so made[0] is still served afterwards.
  EXPECT_TRUE(f.hub.Configure(Context(), f.Token("bad")).Is(kRejected));
  auto t = f.hub.Telegram();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get(), f.made[0].get());
  // Only successful configurations are logged, and never with the token.
  EXPECT_EQ(f.Messages(), std::vector<std::string>{"configured"});
  // Searches the raw record rather than its message, so a token in another field would be found as
  // well.
  for (const auto& r : f.sink->Records()) EXPECT_EQ(r.find("123:abc"), std::string::npos);
}

TEST(HubTest, ConfigJSON) {
  Config c = nlohmann::json::parse(R"({"telegram":{"token":"t"}})").get<Config>();
  EXPECT_EQ(c.Telegram.Token, "t");
  EXPECT_FALSE(c.IsEmpty());
  EXPECT_TRUE(nlohmann::json::parse("{}").get<Config>().IsEmpty());
  EXPECT_EQ(nlohmann::json(c).dump(), R"({"telegram":{"token":"t"}})");
}

}  // namespace
}  // namespace qv::scout
