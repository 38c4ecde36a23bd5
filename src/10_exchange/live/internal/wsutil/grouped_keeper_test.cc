/*
 * Drives GroupedSubKeeper without a connection: the tests change wishes, play the server's
 * confirmations by hand, and check symbol states, owed messages and the number of change signals.
 * GroupedFormatter renders messages as plain JSON and accepts only the reply "ok"; GroupedFixture
 * joins a keeper with a signal counter. Two of its helpers also act on the keeper: taking payloads
 * marks subscriptions as sent, and Signals closes the keeper, so it comes last in a test.
 */
#include "10_exchange/live/internal/wsutil/grouped_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace qv::live::wsutil {
namespace {

using asset::Symbol;
using nlohmann::ordered_json;

const Symbol kA("A", "USD");
const Symbol kB("B", "USD");
const Symbol kC("C", "USD");

// Keeps the order given, so comparing messages also checks the keeper's symbol order. A with USD
// becomes "A_USD", and the empty Symbol becomes "".
ordered_json Names(std::span<const Symbol> symbols) {
  ordered_json list = ordered_json::array();
  for (const Symbol& s : symbols) list.push_back(s.String());
  return list;
}

class GroupedFormatter final : public GroupedSubFormatter {
 public:
  bool ConfirmSub(std::string_view, std::span<const Symbol>, std::string_view reply) override {
    return reply == "ok";
  }
  bool ConfirmUnsub(std::string_view, std::span<const Symbol>, std::string_view reply) override {
    return reply == "ok";
  }
  std::optional<ordered_json> SubMessage(std::string_view topic,
                                         std::span<const Symbol> symbols) override {
    return ordered_json{{"sub", topic}, {"symbols", Names(symbols)}};
  }
  std::optional<ordered_json> UnsubMessage(std::string_view topic,
                                           std::span<const Symbol> symbols) override {
    return ordered_json{{"unsub", topic}, {"symbols", Names(symbols)}};
  }
};

struct GroupedFixture {
  // With manual true the messages carry no confirm handler, and tests settle pairs through the
  // keeper's ConfirmSub and ConfirmUnsub.
  explicit GroupedFixture(bool manual = true)
      : keeper(std::make_shared<GroupedFormatter>(), kPayloadPause, manual) {
    keeper.OnChange([this](const Context&) { ++signals; });
  }
  // Stands in for sending: building a subscribe payload marks its pairs as held, so dropping them
  // afterwards owes an unsubscribe.
  std::vector<PayloadMessage> Take() {
    std::vector<PayloadMessage> out;
    for (const auto& p : keeper.Payloads().list) out.push_back(p->Payload());
    return out;
  }
  std::vector<ordered_json> Messages() {
    std::vector<ordered_json> out;
    for (const PayloadMessage& m : Take()) {
      if (m.message) out.push_back(*m.message);
    }
    return out;
  }
  int Signals() {
    // Callbacks run as separate tasks; closing waits for them, so the count read next is final.
    keeper.Close();
    return signals.load();
  }

  GroupedSubKeeper keeper;
  std::atomic<int> signals{0};
};

TEST(GroupedSubKeeperTest, CountsUsersPerSymbol) {
  GroupedFixture f;
  f.keeper.Subscribe("ticker", {kA});
  f.keeper.Subscribe("ticker", {kA});  // a second user: no new message
  f.keeper.ConfirmSub("ticker", {kA});
  f.keeper.Unsubscribe("ticker", {kA});
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kSubscribed);
  EXPECT_EQ(f.keeper.TopicSymbols("ticker"), std::vector<Symbol>{kA});
  f.keeper.Unsubscribe("ticker", {kA});
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kPendingUnsub);
  EXPECT_TRUE(f.keeper.TopicSymbols("ticker").empty());
  EXPECT_EQ(f.Messages(),
            (std::vector<ordered_json>{{{"unsub", "ticker"}, {"symbols", ordered_json{"A_USD"}}}}));
  // One signal when the first user came and one when the last left; the second user, the
  // confirmation and the first departure raise none.
  EXPECT_EQ(f.Signals(), 2);
}

TEST(GroupedSubKeeperTest, OneMessagePerTopicAndDirection) {
  GroupedFixture f;
  f.keeper.Subscribe("ticker", {kA, kB});
  f.keeper.ConfirmSub("ticker", {kA, kB});
  f.keeper.Subscribe("ticker", {kC});
  f.keeper.Unsubscribe("ticker", {kA, kB});
  f.keeper.Subscribe("user", {Symbol()});
  // Topics come in name order, and within "ticker" the subscription precedes the unsubscription
  // although both were owed at once.
  EXPECT_EQ(f.Messages(), (std::vector<ordered_json>{
                              {{"sub", "ticker"}, {"symbols", ordered_json{"C_USD"}}},
                              {{"unsub", "ticker"}, {"symbols", ordered_json{"A_USD", "B_USD"}}},
                              {{"sub", "user"}, {"symbols", ordered_json{""}}},
                          }));
  // Signals count calls, not symbols: three Subscribe calls and one Unsubscribe make four, and
  // ConfirmSub adds none.
  EXPECT_EQ(f.Signals(), 4);
}

TEST(GroupedSubKeeperTest, DroppingAWishOwesAnUnsubscribeOnlyWhenTheServerMayHoldIt) {
  GroupedFixture f;
  f.keeper.Subscribe("ticker", {kA, kB, kC});
  f.keeper.Subscribe("ticker", {kB});  // two users, never sent
  f.keeper.ConfirmSub("ticker", {kC});
  f.keeper.UnsubscribeAll();
  // A and B never went out: nothing to take back; C was confirmed.
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kAbsent);
  // B had two users, yet UnsubscribeAll drops it whole; a single Unsubscribe would have left one
  // user.
  EXPECT_EQ(f.keeper.State("ticker", kB), SubState::kAbsent);
  EXPECT_EQ(f.keeper.State("ticker", kC), SubState::kPendingUnsub);

  GroupedFixture sent;
  sent.keeper.Subscribe("ticker", {kA});
  sent.Take();  // the subscribe went out
  sent.keeper.Unsubscribe("ticker", {kA});
  EXPECT_EQ(sent.keeper.State("ticker", kA), SubState::kPendingUnsub);
  // Wanted again before the unsubscribe went out: owed again, signalled.
  sent.keeper.Subscribe("ticker", {kA});
  EXPECT_EQ(sent.keeper.State("ticker", kA), SubState::kPendingSub);
  // The subscribe, the unsubscribe and the renewed subscribe signal once each; taking the payloads
  // signals nothing.
  EXPECT_EQ(sent.Signals(), 3);
}

TEST(GroupedSubKeeperTest, ConfirmUnsubOfAllButTheListed) {
  GroupedFixture f;
  f.keeper.Subscribe("ticker", {kA, kB, kC});
  f.keeper.ConfirmSub("ticker", {kA, kB, kC});
  f.keeper.Unsubscribe("ticker", {kA, kB});
  // The server's list still names A: only B is done.
  f.keeper.ConfirmUnsub("ticker", true, {kA});
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kPendingUnsub);
  EXPECT_EQ(f.keeper.State("ticker", kB), SubState::kAbsent);
  // C is not listed either, but it is still wanted, so the server's list does not remove it.
  EXPECT_EQ(f.keeper.State("ticker", kC), SubState::kSubscribed);
  // With all false the list names what is gone, which now settles A.
  f.keeper.ConfirmUnsub("ticker", false, {kA});
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kAbsent);
}

TEST(GroupedSubKeeperTest, ResetOwesEverythingWantedAgain) {
  GroupedFixture f;
  f.keeper.Subscribe("ticker", {kA, kB});
  f.keeper.ConfirmSub("ticker", {kA, kB});
  f.keeper.Unsubscribe("ticker", {kB});
  f.keeper.ResetAll();
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kPendingSub);
  // B's owed unsubscription is forgotten, not sent, so the message below names A alone.
  EXPECT_EQ(f.keeper.State("ticker", kB), SubState::kAbsent);
  EXPECT_EQ(f.Messages(),
            (std::vector<ordered_json>{{{"sub", "ticker"}, {"symbols", ordered_json{"A_USD"}}}}));
  EXPECT_EQ(f.Signals(), 2);  // subscribe and unsubscribe; the reset raises none
}

TEST(GroupedSubKeeperTest, RepliesTouchOnlyThePairsTheirMessageNamed) {
  // Automatic confirmation, so that each message carries the handler called below.
  GroupedFixture f(/*manual=*/false);
  f.keeper.Subscribe("ticker", {kA});
  std::vector<PayloadMessage> first = f.Take();
  ASSERT_EQ(first.size(), 1u);
  f.keeper.Subscribe("ticker", {kB});  // after the message was made
  // A refused reply changes nothing, which leaves A owed and lets the same handler take "ok" next.
  first[0].confirm("no");
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kPendingSub);
  first[0].confirm("ok");
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kSubscribed);
  EXPECT_EQ(f.keeper.State("ticker", kB), SubState::kPendingSub);

  // An unsubscription confirmed after the topic map was replaced leaves
  // the newer map alone.
  f.keeper.ConfirmSub("ticker", {kB});
  f.keeper.Unsubscribe("ticker", {kA, kB});
  std::vector<PayloadMessage> unsub = f.Take();
  ASSERT_EQ(unsub.size(), 1u);
  f.keeper.ResetAll();  // drops the pending unsubscriptions and the emptied topic
  // Creates a new map under the same topic name, while the old handler still holds the emptied
  // one.
  f.keeper.Subscribe("ticker", {kA});
  unsub[0].confirm("ok");
  // The late reply finds no pair in its old map. That map is empty, so without the identity check
  // in RemoveIfEmpty the new topic would be erased and A would read as absent.
  EXPECT_EQ(f.keeper.State("ticker", kA), SubState::kPendingSub);
}

}  // namespace
}  // namespace qv::live::wsutil
