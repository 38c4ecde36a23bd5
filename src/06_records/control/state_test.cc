#include "06_records/control/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "03_log/logutil/sinks.h"

namespace qv::control {
namespace {

// Collects announced actions; Wait blocks until n have arrived.
class Announcements {
 public:
  void Add(Action a) {
    std::lock_guard lock(mu_);
    actions_.push_back(a);
    cv_.notify_all();
  }
  std::vector<Action> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return actions_.size() >= n; });
    return actions_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return actions_.size();
  }

 private:
  // Guards actions_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Action> actions_;
};

// The controller is declared after what its listener writes to: it goes
// first and waits for its notification tasks.
struct Fixture {
  Fixture() : sink(std::make_shared<logutil::MemorySink>()), state(logutil::Logger(sink)) {
    state.OnChange([this](const Context&, Action a) { seen.Add(a); });
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(nlohmann::json::parse(r)["message"]);
    return out;
  }
  // Runs cmd while a main loop takes one signal of rx.
  void WithLoop(const SignalReceiver& rx, const std::function<void()>& cmd) {
    std::jthread loop([&] { EXPECT_TRUE(rx.Receive(Context())); });
    cmd();
  }
  std::shared_ptr<logutil::MemorySink> sink;
  Announcements seen;
  State state;
};

using Strings = std::vector<std::string>;

TEST(StateTest, ActionText) {
  const std::pair<int64_t, std::string_view> cases[] = {{0, ""},         {1, "start"}, {2, "stop"},
                                                        {3, "shutdown"}, {4, ""},      {-1, ""}};
  for (const auto& [n, text] : cases) EXPECT_EQ(String(static_cast<Action>(n)), text) << n;
}

TEST(StateTest, NewControllerIsStopped) {
  State state{logutil::Logger()};
  EXPECT_FALSE(state.IsRunning());
  EXPECT_GE(state.ChangedAt(), state.InitializedAt());
  Duration first = state.Uptime();
  EXPECT_GE(state.Uptime(), first);
}

TEST(StateTest, StartAndStopHandOverSignalsOnce) {
  Fixture f;
  f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); });
  EXPECT_TRUE(f.state.IsRunning());
  EXPECT_EQ(f.seen.Wait(1), std::vector<Action>{Action::kStart});

  // Start while running: no signal offered (it would block here otherwise).
  f.state.Start();
  EXPECT_FALSE(f.state.StartCh().TryReceive());

  Time before = f.state.ChangedAt();
  f.WithLoop(f.state.StopCh(), [&] { f.state.Stop(false); });
  EXPECT_FALSE(f.state.IsRunning());
  EXPECT_GE(f.state.ChangedAt(), before);
  f.state.Stop(false);  // stopped already: returns at once
  EXPECT_EQ(f.seen.Wait(2), (std::vector<Action>{Action::kStart, Action::kStop}));
  EXPECT_EQ(f.Messages(), (Strings{"started", "stopped"}));
  f.state.Close();
  EXPECT_EQ(f.seen.Count(), 2u);
}

TEST(StateTest, SnapshotDoesNotWaitForACommandInProgress) {
  Fixture f;
  Time settled = f.state.ChangedAt();
  // A start waits until the loop takes it; meanwhile the snapshot shows the
  // settled state instead of waiting too.
  std::jthread start([&] { f.state.Start(); });
  StateSnapshot during = f.state.Snapshot();
  EXPECT_FALSE(during.running);
  EXPECT_EQ(during.changed_at, settled);
  EXPECT_TRUE(f.state.StartCh().Receive(Context()));
  start.join();
  StateSnapshot after = f.state.Snapshot();
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.changed_at, f.state.ChangedAt());
  EXPECT_GE(after.uptime, during.uptime);
}

TEST(StateTest, PeekLeavesTheSignalToTake) {
  Fixture f;
  std::atomic<bool> returned = false;
  std::jthread start([&] {
    f.state.Start();
    returned = true;
  });
  // Seen twice, still not taken: the command waits on.
  EXPECT_EQ(Peek(Context(), {f.state.ShutDownCh(), f.state.StartCh()}), 1);
  EXPECT_EQ(Peek(Context(), {f.state.StartCh()}), 0);
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(f.state.StartCh().TryReceive());
  start.join();
  EXPECT_TRUE(f.state.IsRunning());

  // Nothing offered: an ended context ends the wait.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(Peek(ended, {f.state.ShutDownCh(), f.state.StopCh()}), -1);
}

TEST(StateTest, HardStopCancelsBeforeSignalling) {
  Fixture f;
  f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); });

  // Between cycles: no hook, only "stopped".
  f.WithLoop(f.state.StopCh(), [&] { f.state.Stop(true); });
  f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); });

  std::atomic<bool> cancelled = false;
  f.state.EnableHardStop([&] { cancelled = true; });
  std::jthread loop([&] {
    ASSERT_TRUE(f.state.StopCh().Receive(Context()));
    EXPECT_TRUE(cancelled.load());  // the cycle was cancelled before the hand-over
  });
  f.state.Stop(true);
  loop.join();
  f.state.DisableHardStop();
  EXPECT_EQ(f.Messages(),
            (Strings{"started", "stopped", "started", "hard stop initiated", "stopped"}));
}

TEST(StateTest, ShutDownAlwaysSignalsAndAnnounces) {
  Fixture f;
  f.WithLoop(f.state.ShutDownCh(), [&] { f.state.ShutDown(false); });
  EXPECT_EQ(f.seen.Wait(1), std::vector<Action>{Action::kShutdown});
  EXPECT_FALSE(f.state.IsRunning());

  // The loop has ended: later commands must not wait for it.
  f.state.ShutDown(true);
  f.state.Start();
  EXPECT_FALSE(f.state.IsRunning());
  EXPECT_EQ(f.seen.Wait(2), (std::vector<Action>{Action::kShutdown, Action::kShutdown}));
  EXPECT_EQ(f.Messages(), (Strings{"shut down", "shut down"}));
}

TEST(StateTest, ResetMarksStoppedWithoutSignal) {
  Fixture f;
  Time before = f.state.ChangedAt();
  f.state.Reset();  // stopped: only the stamp moves
  EXPECT_GE(f.state.ChangedAt(), before);
  EXPECT_TRUE(f.Messages().empty());

  f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); });
  f.state.Reset();
  EXPECT_FALSE(f.state.IsRunning());
  EXPECT_FALSE(f.state.StopCh().TryReceive());
  // Each notification runs on a task of its own: their order is not fixed.
  EXPECT_THAT(f.seen.Wait(2), ::testing::UnorderedElementsAre(Action::kStart, Action::kStop));
  EXPECT_EQ(f.Messages(), (Strings{"started", "stopped"}));
}

// The reason of a stop the engine made of its own stands until a person
// stops it; a start keeps it, a reset without a reason too.
TEST(StateTest, StopReasonIsTheLastStopNotAskedFor) {
  Fixture f;
  auto reason = [&] { return f.state.Snapshot().stop_reason; };
  EXPECT_EQ(reason(), "") << "before any stop";
  struct Step {
    std::string name;
    std::function<void()> run;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"start", [&] { f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); }); }, ""},
      {"halted", [&] { f.WithLoop(f.state.StopCh(), [&] { f.state.Halt("disk full"); }); },
       "disk full"},
      {"started again", [&] { f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); }); },
       "disk full"},
      {"stopped by a person", [&] { f.WithLoop(f.state.StopCh(), [&] { f.state.Stop(true); }); },
       ""},
      {"reset with a reason", [&] { f.state.Reset("cannot activate"); }, "cannot activate"},
      {"reset without one", [&] { f.state.Reset(); }, "cannot activate"},
      {"halted while stopped: no stop", [&] { f.state.Halt("other"); }, "cannot activate"},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(reason(), step.want) << step.name;
  }
  EXPECT_FALSE(f.state.IsRunning());
}

TEST(StateTest, CheckStartAsksTheCheckOnlyWhileStopped) {
  Fixture f;
  EXPECT_FALSE(f.state.CheckStart(Context())) << "no check";
  const Error refused = NewError("store refuses writes");
  std::atomic<int> asked{0};
  f.state.SetStartCheck([&](const Context&) {
    ++asked;
    return refused;
  });
  EXPECT_EQ(f.state.CheckStart(Context()), refused);
  f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); });
  EXPECT_FALSE(f.state.CheckStart(Context())) << "running: a start does nothing";
  EXPECT_EQ(asked.load(), 1);
}

TEST(StateTest, Restart) {
  Fixture f;
  f.WithLoop(f.state.StartCh(), [&] { f.state.Restart(false); });  // stopped: a plain start
  EXPECT_TRUE(f.state.IsRunning());
  std::jthread loop([&] {
    ASSERT_TRUE(f.state.StopCh().Receive(Context()));
    ASSERT_TRUE(f.state.StartCh().Receive(Context()));
  });
  f.state.Restart(false);
  loop.join();
  EXPECT_TRUE(f.state.IsRunning());
  auto seen = f.seen.Wait(3);
  std::multiset<Action> tail(seen.begin() + 1, seen.end());  // tasks may overlap
  EXPECT_EQ(tail, (std::multiset<Action>{Action::kStop, Action::kStart}));
  EXPECT_EQ(f.Messages(), (Strings{"started", "restarted", "stopped", "started", "restarted"}));
}

// A hard stop or shutdown holding the controller while the loop itself
// marks the engine stopped must not lock the controller for ever. The hook
// runs under the command, so the loop's Reset finds it holding the
// controller on its way to (or in) the hand-over.
TEST(StateTest, ResetFromLoopWhileCommandWaits) {
  struct Case {
    const char* name;
    void (State::*command)(bool);
    bool loop_takes_shutdown;
    std::vector<Action> announced;
    Strings messages;
  };
  const Case cases[] = {
      {"stop",
       &State::Stop,
       false,
       {Action::kStart, Action::kStop},
       {"started", "hard stop initiated", "stopped"}},
      {"shutdown",
       &State::ShutDown,
       true,
       {Action::kStart, Action::kStop, Action::kShutdown},
       {"started", "hard stop initiated", "stopped", "shut down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.WithLoop(f.state.StartCh(), [&] { f.state.Start(); });
    std::latch in_command(1);
    f.state.EnableHardStop([&] { in_command.count_down(); });
    std::jthread cmd([&] { (f.state.*c.command)(true); });
    in_command.wait();
    f.state.Reset();
    if (c.loop_takes_shutdown) {
      EXPECT_TRUE(f.state.ShutDownCh().Receive(Context()));
    }
    cmd.join();
    EXPECT_FALSE(f.state.IsRunning());
    EXPECT_FALSE(f.state.StopCh().TryReceive());
    auto seen = f.seen.Wait(c.announced.size());
    EXPECT_EQ(std::multiset<Action>(seen.begin(), seen.end()),
              std::multiset<Action>(c.announced.begin(), c.announced.end()));
    EXPECT_EQ(f.Messages(), c.messages);
  }
}

TEST(StateTest, CloseCancelsAndWaitsForSubscribers) {
  State state{logutil::Logger()};
  std::latch entered(1);
  std::atomic<bool> saw_cancel = false;
  state.OnChange([&](const Context& ctx, Action) {
    entered.count_down();
    ctx.WaitDone();
    saw_cancel = ctx.Done();
  });
  std::jthread loop([&] { state.StartCh().Receive(Context()); });
  state.Start();
  entered.wait();
  state.Close();
  EXPECT_TRUE(saw_cancel.load());
}

}  // namespace
}  // namespace qv::control
