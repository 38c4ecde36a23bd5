/*
 * Runs the manager against a store and a log sink in memory and a clock moved by hand, so
 * durations are exact and each saved cycle can be inspected. The tests drive sessions and cycles
 * through the public calls, then compare what the store received with what subscribers, log and
 * metrics saw. Subscribers run on other threads, so their results are read after Close has waited
 * for them, and sorted where several may arrive in either order.
 */
#include "06_records/cycle/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "01_vocab/base/manual_clock.h"
#include "02_util/metricutil/registry.h"
#include "03_log/logutil/sinks.h"

namespace qv::cycle {
namespace {

// Keeps each cycle in order of arrival, even when it answers with an error, so saved lists the
// attempts and not just the successes.
class FakeStore final : public Creator {
 public:
  Error CreateEngineCycle(const Context&, const Cycle& c) override {
    // Runs before the lock is taken, so a hook that blocks does not keep the test from reading
    // saved.
    if (before_save) before_save();
    std::lock_guard lock(mu);
    saved.push_back(c);
    return fail;
  }
  // Guards saved.
  std::mutex mu;
  std::vector<Cycle> saved;
  // The tests change this only while no save is running: after Complete has returned or WaitStored
  // has found the writer idle.
  Error fail;
  std::function<void()> before_save;
};

// The manager is declared last and so destroyed first: its destructor joins the writer, which may
// still use the store and the sink.
struct Fixture {
  Fixture()
      : store(std::make_shared<FakeStore>()),
        sink(std::make_shared<logutil::MemorySink>()),
        m(metricutil::Factory(&registry), store, logutil::Logger(sink), &clock) {}
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(nlohmann::json::parse(r)["message"]);
    return out;
  }
  // The clock does not move in between, so such a cycle lasts zero seconds.
  void Cycle() {
    Report r(nullptr);
    m.Start(Context(), r);
    m.Complete(Context(), r);
  }

  metricutil::Registry registry;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<logutil::MemorySink> sink;
  ManualClock clock{Time::FromCivil(2024, 3, 5, 12, 0, 0, 0)};
  Manager m;
};

TEST(CycleManagerTest, SessionsAndNumbering) {
  Fixture f;
  EXPECT_EQ(f.m.SessionID(), kZeroID);
  EXPECT_EQ(f.m.Number(), 0u);

  f.m.StartSession();
  std::string first = f.m.SessionID();
  EXPECT_TRUE(IsSortableID(first));
  EXPECT_EQ(f.m.Active().SessionID, first);
  EXPECT_EQ(f.m.Active().Number, 0u);
  f.Cycle();
  EXPECT_EQ(f.m.Number(), 1u);

  // A second StartSession is a new session: it counts its own cycles.
  f.m.StartSession();
  std::string second = f.m.SessionID();
  EXPECT_NE(second, first);
  EXPECT_EQ(f.m.Number(), 0u);
  f.Cycle();
  EXPECT_EQ(f.m.Number(), 1u);

  f.m.EndSession();
  EXPECT_EQ(f.m.SessionID(), kZeroID);
  EXPECT_EQ(f.m.Number(), 0u);
  EXPECT_EQ(f.m.Active().SessionID, kZeroID);
  f.m.StartSession();
  f.Cycle();
  EXPECT_EQ(f.m.Number(), 1u);
  EXPECT_NE(f.m.SessionID(), second);

  // Read without the store's lock: Complete saves on the calling thread, so no other thread
  // touches the list here.
  ASSERT_EQ(f.store->saved.size(), 3u);
  EXPECT_EQ(f.store->saved[0].SessionID, first);
  EXPECT_EQ(f.store->saved[1].SessionID, second);
  EXPECT_EQ(f.store->saved[1].Number, 1u);
  EXPECT_EQ(f.store->saved[2].Number, 1u);
}

// Two cycles run in one session, the first saved after 1.5 seconds, the second refused by the
// store after 0.5.
TEST(CycleManagerTest, StartAndCompletion) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, uint64_t, Time>> starts;
  std::vector<Core> completions;
  f.m.OnStart([&](const Context&, const std::string& id, uint64_t n, const Time& t) {
    std::lock_guard lock(mu);
    starts.emplace_back(id, n, t);
    cv.notify_all();
  });
  f.m.OnCompletion([&](const Context&, const Core& c) {
    std::lock_guard lock(mu);
    completions.push_back(c);
    cv.notify_all();
  });
  f.m.StartSession();
  Report r(nullptr);
  r.MarkInterrupted(*asset::ParseSymbol("BTC_USDT"), "s");

  EXPECT_TRUE(f.m.StartedAt().IsZero());
  f.m.Start(Context(), r);
  const Time started = f.clock.Now();
  EXPECT_EQ(f.m.StartedAt(), started);
  f.clock.Advance(1500 * kMillisecond);
  f.m.Complete(Context(), r);
  EXPECT_TRUE(f.m.StartedAt().IsZero());

  // A failed save is counted and timed but not announced: its id would
  // answer 404.
  f.store->fail = NewError("database is locked");
  f.m.Start(Context(), r);
  f.clock.Advance(500 * kMillisecond);
  f.m.Complete(Context(), r);
  EXPECT_TRUE(f.m.StartedAt().IsZero());
  f.m.Close();  // every announcement has run

  const std::string id = f.m.SessionID();
  ASSERT_EQ(starts.size(), 2u);
  // Each announcement runs on a task of its own: their order is not fixed.
  std::sort(starts.begin(), starts.end(),
            [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
  EXPECT_EQ(starts[0], std::make_tuple(id, uint64_t{1}, started));
  ASSERT_EQ(completions.size(), 1u);
  const Core& c = completions[0];
  // The store holds the refused cycle as well, at index 1; the announced one is at index 0.
  EXPECT_EQ(c.ID, f.store->saved[0].ID);
  EXPECT_EQ(c.SessionID, id);
  EXPECT_EQ(c.Number, 1u);
  EXPECT_EQ(c.StartedAt, started);
  EXPECT_EQ(c.CompletedAt, started.Add(1500 * kMillisecond));
  EXPECT_TRUE(f.store->saved[0].Report->Value()->find("\"interrupted\":true") != std::string::npos);

  EXPECT_EQ(f.Messages(), (std::vector<std::string>{"started", "completed", "started", "completed",
                                                    "cannot save on completion"}));
  // The fifth record, index 4, is the failed save, logged after the second cycle's "completed".
  auto failed = nlohmann::json::parse(f.sink->Records()[4]);
  EXPECT_EQ(failed["error"], "database is locked");
  EXPECT_EQ(failed["session_id"], id);
  EXPECT_EQ(failed["number"], 2);

  std::string text = f.registry.Expose();
  const std::string label = "{session_id=\"" + id + "\"}";
  EXPECT_NE(text.find("cycles_total" + label + " 2"), std::string::npos) << text;
  // 1.5 and 0.5 seconds add up to 2, which shows that the refused cycle is timed too.
  EXPECT_NE(text.find("cycles_seconds_duration_sum" + label + " 2"), std::string::npos) << text;
  EXPECT_NE(text.find("cycles_seconds_duration_count" + label + " 2"), std::string::npos);
}

// Six cycles: 1 and 2 queue behind a blocked store, 3 is refused, 4 is queued ahead of 5, which
// Complete saves itself, and 6 is left for Close.
TEST(CycleManagerTest, TheWriterSavesInOrderAndLosesNothingAtClose) {
  Fixture f;
  std::mutex mu;
  std::vector<uint64_t> announced;
  f.m.OnCompletion([&](const Context&, const Core& c) {
    std::lock_guard lock(mu);
    announced.push_back(c.Number);
  });
  // The store holds the first save until released; the cycles go on.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  f.store->before_save = [gate] { gate.wait(); };
  f.m.StartSession();
  Report r(nullptr);
  r.MarkInterrupted(*asset::ParseSymbol("BTC_USDT"), "s");
  auto cycle_later = [&] {
    f.m.Start(Context(), r);
    f.m.CompleteLater(r, kSecond);
  };
  cycle_later();
  EXPECT_TRUE(f.m.StartedAt().IsZero());  // ended without waiting for the save
  // Returns once the writer has taken cycle 1 off the queue; a third call here would block until
  // the gate opens.
  cycle_later();                          // waits in line
  EXPECT_EQ(f.m.Number(), 2u);
  // The gate stays open from here on, so the later saves pass the hook at once.
  release.set_value();
  f.m.WaitStored();
  {
    std::lock_guard lock(f.store->mu);
    ASSERT_EQ(f.store->saved.size(), 2u);
  }

  // A failed save in the background is logged, not announced; a save
  // waiting for Complete goes first.
  f.store->fail = NewError("database is locked");
  cycle_later();
  f.m.WaitStored();
  f.store->fail = Error();
  cycle_later();
  // Cycle 5 may start while 4 is still unsaved; Complete then waits for 4 before it saves.
  f.m.Start(Context(), r);
  f.m.Complete(Context(), r);
  cycle_later();  // left to Close
  f.m.Close();

  std::vector<uint64_t> numbers;
  for (const Cycle& c : f.store->saved) numbers.push_back(c.Number);
  // Cycle 3 is in the list because the store records a cycle before answering with the error; it
  // is absent from the announcements below.
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<uint64_t>{1, 2, 4, 5, 6}));
  const std::vector<std::string> messages = f.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "cannot save on completion"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "completed"), 6);
  EXPECT_TRUE(f.store->saved[5].Report->Value()->find("\"interrupted\":true") != std::string::npos);
}

// The subscriber returns only when its context ends, so Close would hang here if it waited without
// cancelling.
TEST(CycleManagerTest, CloseCancelsSubscribers) {
  Fixture f;
  std::latch entered(1);
  std::atomic<bool> cancelled = false;
  f.m.OnStart([&](const Context& ctx, const std::string&, uint64_t, const Time&) {
    entered.count_down();
    ctx.WaitDone();
    cancelled = ctx.Done();
  });
  f.m.StartSession();
  Report r(nullptr);
  f.m.Start(Context(), r);
  // Makes sure the subscriber is already running when Close is called, so the cancellation reaches
  // a task in progress.
  entered.wait();
  f.m.Close();
  EXPECT_TRUE(cancelled.load());
}

}  // namespace
}  // namespace qv::cycle
