#include "10_exchange/live/internal/wsutil/solo_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace qv::live::wsutil {
namespace {

using nlohmann::ordered_json;

// Messages name their topic; replies "ok" confirm, anything else does not.
class SoloFormatter final : public SoloSubFormatter {
 public:
  bool ConfirmSub(std::string_view, std::string_view reply) override { return reply == "ok"; }
  bool ConfirmUnsub(std::string_view, std::string_view reply) override { return reply == "ok"; }
  std::optional<ordered_json> SubMessage(std::string_view topic) override {
    return ordered_json{{"sub", topic}};
  }
  std::optional<ordered_json> UnsubMessage(std::string_view topic) override {
    return ordered_json{{"unsub", topic}};
  }
};

// Lists: {"sub": [topics]}; a reply confirms when it is "ok".
class ListFormatter final : public SoloSubFormatter {
 public:
  bool ConfirmSub(std::string_view, std::string_view) override { return false; }
  bool ConfirmUnsub(std::string_view, std::string_view) override { return false; }
  std::optional<ordered_json> SubMessage(std::string_view) override { return std::nullopt; }
  std::optional<ordered_json> UnsubMessage(std::string_view) override { return std::nullopt; }
  bool ConfirmSubs(std::span<const std::string>, std::string_view reply) override {
    return reply == "ok";
  }
  bool ConfirmUnsubs(std::span<const std::string>, std::string_view reply) override {
    return reply == "ok";
  }
  std::optional<ordered_json> SubMessages(std::span<const std::string> topics) override {
    return ordered_json{{"sub", std::vector<std::string>(topics.begin(), topics.end())}};
  }
  std::optional<ordered_json> UnsubMessages(std::span<const std::string> topics) override {
    return ordered_json{{"unsub", std::vector<std::string>(topics.begin(), topics.end())}};
  }
};

struct SoloFixture {
  explicit SoloFixture(bool manual = false, std::size_t batch = 1)
      : keeper(batch == 1 ? std::shared_ptr<SoloSubFormatter>(std::make_shared<SoloFormatter>())
                          : std::make_shared<ListFormatter>(),
               kPayloadPause, manual, batch) {
    keeper.OnChange([this](const Context&) { ++signals; });
  }

  // The messages owed now, each taken as the client would take it.
  std::vector<PayloadMessage> Take() {
    std::vector<PayloadMessage> out;
    for (const auto& p : keeper.Payloads().list) out.push_back(p->Payload());
    return out;
  }

  // Waits for the change callbacks and counts them.
  int Signals() {
    keeper.Close();
    return signals.load();
  }

  SoloSubKeeper keeper;
  std::atomic<int> signals{0};
};

// How far a topic has come before the operation under test.
enum class Start { kAbsent, kPendingSub, kPendingSubSent, kSubscribed, kPendingUnsub };

// Brings "t" to start; returns the change signals that took.
int Prepare(SoloFixture& f, Start start) {
  switch (start) {
    case Start::kAbsent:
      return 0;
    case Start::kPendingSub:
      f.keeper.Subscribe("t");
      return 1;
    case Start::kPendingSubSent:
      f.keeper.Subscribe("t");
      f.Take();  // the subscribe went out; no reply yet
      return 1;
    case Start::kSubscribed:
      f.keeper.Subscribe("t");
      f.keeper.ConfirmSub("t");
      return 1;
    case Start::kPendingUnsub:
      f.keeper.Subscribe("t");
      f.keeper.ConfirmSub("t");
      f.keeper.Unsubscribe("t");
      return 2;
  }
  return 0;
}

TEST(SoloSubKeeperTest, StateTable) {
  enum class Op { kSubscribe, kUnsubscribe, kUnsubscribeAll, kConfirmSub, kConfirmUnsub, kReset };
  struct Case {
    const char* name;
    Start start;
    Op op;
    SubState want;
    int signals;  // raised by the operation
  };
  const Case cases[] = {
      {"subscribe absent", Start::kAbsent, Op::kSubscribe, SubState::kPendingSub, 1},
      {"subscribe pending", Start::kPendingSub, Op::kSubscribe, SubState::kPendingSub, 0},
      {"subscribe subscribed", Start::kSubscribed, Op::kSubscribe, SubState::kSubscribed, 0},
      // Wanted again while its unsubscription is owed: owed again, signalled.
      {"subscribe pending unsub", Start::kPendingUnsub, Op::kSubscribe, SubState::kPendingSub, 1},
      {"unsubscribe absent", Start::kAbsent, Op::kUnsubscribe, SubState::kAbsent, 0},
      {"unsubscribe unsent", Start::kPendingSub, Op::kUnsubscribe, SubState::kAbsent, 0},
      // The subscribe may be on its way: the server may end up holding it.
      {"unsubscribe sent", Start::kPendingSubSent, Op::kUnsubscribe, SubState::kPendingUnsub, 1},
      {"unsubscribe subscribed", Start::kSubscribed, Op::kUnsubscribe, SubState::kPendingUnsub, 1},
      {"unsubscribe pending unsub", Start::kPendingUnsub, Op::kUnsubscribe, SubState::kPendingUnsub,
       0},
      {"unsubscribe all unsent", Start::kPendingSub, Op::kUnsubscribeAll, SubState::kAbsent, 0},
      {"unsubscribe all subscribed", Start::kSubscribed, Op::kUnsubscribeAll,
       SubState::kPendingUnsub, 1},
      {"confirm sub pending", Start::kPendingSub, Op::kConfirmSub, SubState::kSubscribed, 0},
      {"confirm sub pending unsub", Start::kPendingUnsub, Op::kConfirmSub, SubState::kPendingUnsub,
       0},
      {"confirm unsub pending unsub", Start::kPendingUnsub, Op::kConfirmUnsub, SubState::kAbsent,
       0},
      {"confirm unsub pending sub", Start::kPendingSub, Op::kConfirmUnsub, SubState::kPendingSub,
       0},
      {"reset pending", Start::kPendingSubSent, Op::kReset, SubState::kPendingSub, 0},
      {"reset subscribed", Start::kSubscribed, Op::kReset, SubState::kPendingSub, 0},
      {"reset pending unsub", Start::kPendingUnsub, Op::kReset, SubState::kAbsent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoloFixture f;
    const int before = Prepare(f, c.start);
    switch (c.op) {
      case Op::kSubscribe:
        f.keeper.Subscribe("t");
        break;
      case Op::kUnsubscribe:
        f.keeper.Unsubscribe("t");
        break;
      case Op::kUnsubscribeAll:
        f.keeper.UnsubscribeAll();
        break;
      case Op::kConfirmSub:
        f.keeper.ConfirmSub("t");
        break;
      case Op::kConfirmUnsub:
        f.keeper.ConfirmUnsub("t");
        break;
      case Op::kReset:
        f.keeper.ResetAll();
        break;
    }
    EXPECT_EQ(f.keeper.State("t"), c.want);
    // What is owed matches the state: one message for a pending entry.
    const bool pending = c.want == SubState::kPendingSub || c.want == SubState::kPendingUnsub;
    EXPECT_EQ(f.keeper.Payloads().list.size(), pending ? 1u : 0u);
    EXPECT_EQ(f.Signals() - before, c.signals);
  }
}

TEST(SoloSubKeeperTest, RepliesConfirmWhatTheirMessageAskedFor) {
  SoloFixture f;
  f.keeper.Subscribe("a");
  f.keeper.Subscribe("a");
  std::vector<PayloadMessage> owed = f.Take();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(*owed[0].message, (ordered_json{{"sub", "a"}}));
  ASSERT_TRUE(owed[0].confirm);

  // A reply that does not confirm leaves it owed: the next run sends it again.
  owed[0].confirm("no");
  EXPECT_EQ(f.keeper.State("a"), SubState::kPendingSub);
  owed = f.Take();
  ASSERT_EQ(owed.size(), 1u);
  owed[0].confirm("ok");
  EXPECT_EQ(f.keeper.State("a"), SubState::kSubscribed);
  EXPECT_TRUE(f.keeper.Payloads().list.empty());

  f.keeper.Unsubscribe("a");
  owed = f.Take();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(*owed[0].message, (ordered_json{{"unsub", "a"}}));
  owed[0].confirm("ok");
  EXPECT_EQ(f.keeper.State("a"), SubState::kAbsent);
  EXPECT_EQ(f.Signals(), 2);
}

TEST(SoloSubKeeperTest, LateRepliesNeverUndoNewerWishes) {
  {
    SCOPED_TRACE("subscribe confirmed after the wish was dropped");
    SoloFixture f;
    f.keeper.Subscribe("a");
    PayloadMessage sub = f.Take().at(0);
    f.keeper.Unsubscribe("a");  // while the subscribe is on its way
    sub.confirm("ok");
    // The server holds it now: the unsubscribe is still owed.
    EXPECT_EQ(f.keeper.State("a"), SubState::kPendingUnsub);
    std::vector<PayloadMessage> owed = f.Take();
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(*owed[0].message, (ordered_json{{"unsub", "a"}}));
  }
  {
    SCOPED_TRACE("unsubscribe confirmed after the topic was wanted again");
    SoloFixture f;
    f.keeper.Subscribe("a");
    f.keeper.ConfirmSub("a");
    f.keeper.Unsubscribe("a");
    PayloadMessage unsub = f.Take().at(0);
    f.keeper.Subscribe("a");
    unsub.confirm("ok");
    EXPECT_EQ(f.keeper.State("a"), SubState::kPendingSub);
    std::vector<PayloadMessage> owed = f.Take();
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(*owed[0].message, (ordered_json{{"sub", "a"}}));
  }
  {
    SCOPED_TRACE("a reply of an entry the keeper replaced");
    SoloFixture f;
    f.keeper.Subscribe("a");
    f.keeper.ConfirmSub("a");
    f.keeper.Unsubscribe("a");
    PayloadMessage unsub = f.Take().at(0);
    f.keeper.ResetAll();      // connection lost: the pending unsubscription is gone
    f.keeper.Subscribe("a");  // a newer entry of the same topic
    unsub.confirm("ok");
    EXPECT_EQ(f.keeper.State("a"), SubState::kPendingSub);
  }
}

TEST(SoloSubKeeperTest, PayloadsTakenLateSendNothingNoLongerOwed) {
  SoloFixture f;
  f.keeper.Subscribe("a");
  f.keeper.Subscribe("b");
  Payloads owed = f.keeper.Payloads();
  ASSERT_EQ(owed.list.size(), 2u);
  EXPECT_EQ(owed.pause, kPayloadPause);
  f.keeper.Unsubscribe("a");  // never sent: dropped silently
  f.keeper.ConfirmSub("b");
  for (const auto& p : owed.list) EXPECT_FALSE(p->Payload().message.has_value());
}

TEST(SoloSubKeeperTest, BatchesNameSeveralTopicsOfOneDirection) {
  SoloFixture f(false, 3);
  for (const char* t : {"a", "b", "c", "d", "e"}) f.keeper.Subscribe(t);
  f.keeper.ConfirmSub("e");
  f.keeper.Unsubscribe("e");
  std::vector<PayloadMessage> owed = f.Take();
  ASSERT_EQ(owed.size(), 3u);
  EXPECT_EQ(*owed[0].message, (ordered_json{{"sub", {"a", "b", "c"}}}));
  EXPECT_EQ(*owed[1].message, (ordered_json{{"sub", {"d"}}}));
  EXPECT_EQ(*owed[2].message, (ordered_json{{"unsub", {"e"}}}));
  owed[0].confirm("ok");
  owed[2].confirm("ok");
  for (const char* t : {"a", "b", "c"}) EXPECT_EQ(f.keeper.State(t), SubState::kSubscribed) << t;
  EXPECT_EQ(f.keeper.State("d"), SubState::kPendingSub);  // its reply has not come
  EXPECT_EQ(f.keeper.State("e"), SubState::kAbsent);

  // Taken late: what is no longer owed is left out, and an entry turned
  // around since Payloads waits for the next run rather than going out in
  // the wrong direction.
  f.keeper.Subscribe("x");
  f.keeper.Subscribe("y");
  f.keeper.Subscribe("z");
  Payloads later = f.keeper.Payloads();
  ASSERT_EQ(later.list.size(), 2u);  // {d, x, y}, {z}
  f.keeper.ConfirmSub("x");
  f.keeper.Unsubscribe("d");  // never confirmed, but held: its subscribe went out
  PayloadMessage first = later.list[0]->Payload();
  EXPECT_EQ(*first.message, (ordered_json{{"unsub", {"d"}}}));
  EXPECT_EQ(f.keeper.State("y"), SubState::kPendingSub);
  owed = f.Take();
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(*owed[0].message, (ordered_json{{"sub", {"y", "z"}}}));
  EXPECT_EQ(*owed[1].message, (ordered_json{{"unsub", {"d"}}}));
}

// A refused batch: each topic is asked again on its own, so only the one
// the server refuses stays owed.
TEST(SoloSubKeeperTest, ARefusedBatchIsAskedAgainTopicByTopic) {
  SoloFixture f(false, 3);
  for (const char* t : {"a", "b", "c"}) f.keeper.Subscribe(t);
  std::vector<PayloadMessage> owed = f.Take();
  ASSERT_EQ(owed.size(), 1u);
  owed[0].confirm("refused");
  owed = f.Take();
  ASSERT_EQ(owed.size(), 3u);
  EXPECT_EQ(*owed[0].message, (ordered_json{{"sub", {"a"}}}));
  owed[0].confirm("ok");
  owed[1].confirm("refused");  // "b" is the name the server refuses
  owed[2].confirm("ok");
  EXPECT_EQ(f.keeper.State("a"), SubState::kSubscribed);
  EXPECT_EQ(f.keeper.State("b"), SubState::kPendingSub);
  EXPECT_EQ(f.keeper.State("c"), SubState::kSubscribed);
  owed = f.Take();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(*owed[0].message, (ordered_json{{"sub", {"b"}}}));
  // The refusal itself asked for a run at once.
  EXPECT_EQ(f.Signals(), 4);
}

TEST(SoloSubKeeperTest, ManualConfirmationLeavesRepliesToTheConnector) {
  SoloFixture f(/*manual=*/true);
  f.keeper.Subscribe("a");
  std::vector<PayloadMessage> owed = f.Take();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_TRUE(owed[0].message.has_value());
  EXPECT_FALSE(owed[0].confirm);
  f.keeper.ConfirmSub("a");
  EXPECT_EQ(f.keeper.State("a"), SubState::kSubscribed);
}

TEST(SoloSubKeeperTest, UnsubscribeAllSignalsOnce) {
  SoloFixture f;
  for (const char* t : {"a", "b", "c"}) {
    f.keeper.Subscribe(t);
    f.keeper.ConfirmSub(t);
  }
  f.keeper.Subscribe("d");  // never sent: goes silently
  f.keeper.UnsubscribeAll();
  EXPECT_EQ(f.keeper.Payloads().list.size(), 3u);
  EXPECT_EQ(f.keeper.State("d"), SubState::kAbsent);
  EXPECT_EQ(f.Signals(), 4 + 1);
}

TEST(SoloSubKeeperTest, CallbacksMayCallBackIntoTheKeeper) {
  auto keeper =
      std::make_shared<SoloSubKeeper>(std::make_shared<SoloFormatter>(), kPayloadPause, false);
  std::atomic<int> owed{-1};
  keeper->OnChange([&owed, k = keeper.get()](const Context&) {
    owed = static_cast<int>(k->Payloads().list.size());
  });
  keeper->Subscribe("a");
  keeper->Close();
  EXPECT_EQ(owed.load(), 1);
}

TEST(SoloSubKeeperTest, EveryConfirmedSubscriptionIsAnnounced) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual confirmation" : "confirmed by replies");
    SoloFixture f(manual);
    std::vector<std::string> told;
    f.keeper.OnSubscribed([&](std::string_view topic) { told.emplace_back(topic); });
    auto confirm = [&](const char* topic) {
      if (manual) {
        f.keeper.ConfirmSub(topic);
        return;
      }
      for (PayloadMessage& m : f.Take()) {
        if (m.confirm) m.confirm("ok");
      }
    };
    f.keeper.Subscribe("orders");
    f.keeper.Subscribe("tickers");
    confirm("orders");
    confirm("tickers");
    // Confirmed already: no second word for the same subscription.
    confirm("orders");
    // A lost connection owes both again; each confirmation is told anew.
    f.keeper.ResetAll();
    confirm("orders");
    confirm("tickers");
    // An unsubscription is not a subscription.
    f.keeper.Unsubscribe("tickers");
    if (manual) {
      f.keeper.ConfirmUnsub("tickers");
    } else {
      confirm("tickers");
    }
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"orders", "orders", "tickers", "tickers"}));
  }
}

}  // namespace
}  // namespace qv::live::wsutil
