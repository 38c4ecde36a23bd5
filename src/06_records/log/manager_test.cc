/*
 * Drives the logging pipeline from the logger that New returns to its outputs: each accepted event
 * is printed to a file or standard output, and a worker passes it on to a store and then to the
 * OnWrite callback. A fake store stands in for the database and can stall, slow down or refuse
 * inserts, which puts the worker in a known state. Since storing runs beside the test's own
 * thread, the tests first wait for a number of stored records or call Close, and only then read
 * the log file.
 */
#include "06_records/log/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>

#include "04_sql/dbutil/test_util.h"

namespace qv::log {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// A file that cannot be opened gives no lines, just as an empty one does, so a count of zero does
// not prove that the file exists.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A log store that records what it is given; it can hold the first insert
// until released, and fail every insert.
class FakeStore final : public Creator {
 public:
  // The delay is slept before the mutex is taken, so Wait can look at the records meanwhile. When
  // the context ends first, its error is returned and nothing is stored.
  Error CreateLog(const Context& ctx, const Log& l) override {
    if (delay_ > Duration::zero() && !ctx.SleepFor(delay_)) return ctx.Err();
    std::unique_lock lock(mu_);
    // entered_ stays true, so only the first insert is ever held. Waiting on cv_ gives up the
    // mutex, which Release needs to set released_.
    if (hold_first_ && !entered_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    // Failure is limited to the message "x", so the "drain" event of the same test is still stored
    // and Drain can return.
    if (fail_ && l.Message == "x") return NewError("disk I/O error");
    logs_.push_back(l);
    cv_.notify_all();
    return Error();
  }
  // Like Delay and Fail, called before New in these tests: the setters take no lock, and no worker
  // is reading the switches yet.
  void HoldFirst() { hold_first_ = true; }
  // Each insert takes d, or until its context ends.
  void Delay(Duration d) { delay_ = d; }
  void Fail() { fail_ = true; }
  // Needs HoldFirst: without it entered_ is never set and this blocks for good.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits without a time limit until n records exist in total, not n new ones, and returns a copy.
  // Wait(0) returns at once and so serves as a snapshot.
  std::vector<Log> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return logs_.size() >= n; });
    return logs_;
  }

 private:
  // Guards logs_, the hold and failure switches and delay_; cv_ wakes the waiters.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Log> logs_;
  bool hold_first_ = false, entered_ = false, released_ = false, fail_ = false;
  Duration delay_{};
};

// Logs a final error event and waits until it is stored, so every earlier
// event has passed the worker.
void Drain(const logutil::Logger& log, FakeStore& store, size_t stored_before) {
  // An error passes at every verbosity, even 0. stored_before must be the exact number of records
  // the earlier events leave: too small can return early, too large blocks forever.
  log.Error("drain");
  store.Wait(stored_before + 1);
}

TEST(LogPipelineTest, VerbosityFiltersBothSinks) {
  for (int verbosity = 0; verbosity <= 3; ++verbosity) {
    SCOPED_TRACE(verbosity);
    dbutil::testing::TempDir dir;
    auto store = std::make_shared<FakeStore>();
    auto [m, log] = New(store, dir.File("quorvane.log"), verbosity, false);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    // Verbosity 0 lets only the error through (1 record), verbosity 3 all four.
    const size_t want = static_cast<size_t>(verbosity) + 1;
    Drain(log, *store, want);
    std::vector<Log> stored = store->Wait(want + 1);
    std::vector<std::string> messages;
    for (const Log& l : stored) messages.push_back(l.Message);
    // Listed from the most severe down, so the first want entries are those that pass; reversing
    // restores the order of logging. Verbosity 1 takes {"e", "w"} and expects "w", "e", "drain".
    std::vector<std::string> all = {"e", "w", "i", "d"};
    std::vector<std::string> expect(all.begin(), all.begin() + want);
    std::reverse(expect.begin(), expect.end());
    expect.push_back("drain");
    EXPECT_EQ(messages, expect);
    EXPECT_EQ(Lines(dir.File("quorvane.log")).size(), want + 1);
    EXPECT_FALSE(m->Close());
  }
}

TEST(LogPipelineTest, StoredRecordAndSubscriber) {
  dbutil::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  auto [m, log] = New(store, dir.File("quorvane.log"), 3, false);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Log> announced;
  // The callback may run on another thread than the test, so announced is shared under mu.
  m->OnWrite([&](const Context&, const Log& l) {
    std::lock_guard lock(mu);
    announced.push_back(l);
    cv.notify_all();
  });
  // A second of slack, so a stored time coarser than Now() still passes.
  Time before = Now().Add(-kSecond);
  log.With({{"component", "cycle manager"}}).Info("started", {{"session_id", "abc"}});
  Log l = store->Wait(1)[0];

  EXPECT_EQ(l.Level, 1);
  EXPECT_EQ(l.Message, "started");
  EXPECT_EQ(l.ID.size(), 20u);
  EXPECT_GE(l.CreatedAt, before);
  json md = json::parse(l.Metadata.json());
  // One key from With, one from the event itself, and "version", which the test never supplies and
  // the pipeline adds.
  EXPECT_EQ(md.size(), 3u);
  EXPECT_EQ(md["component"], "cycle manager");
  EXPECT_EQ(md["session_id"], "abc");
  EXPECT_TRUE(md.contains("version"));

  auto j = ToJSON(l);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["metadata"]["session_id"], "abc");
  {
    // A stored record may not have been announced yet, since the store wakes its waiters before
    // CreateLog returns; hence a second wait.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !announced.empty(); });
    EXPECT_EQ(announced[0].ID, l.ID);
  }
  EXPECT_FALSE(m->Close());
}

TEST(LogPipelineTest, LogJSONWithoutMetadata) {
  Log l{.ID = "00000000000000000000",
        .CreatedAt = Time::FromUnix(0),
        .Level = 3,
        .Message = "m",
        .Metadata = {}};
  EXPECT_EQ(
      ToJSON(l).dump(),
      R"({"id":"00000000000000000000","created_at":"1970-01-01T00:00:00Z","level":"error","message":"m"})");
  // A record without a level keeps the "level" key, with an empty value, whereas empty metadata
  // above is left out altogether.
  l.Level = kNoLevel;
  EXPECT_EQ(ToJSON(l)["level"], "");
}

TEST(LogPipelineTest, UnstorableEventsAreReportedOnTheBaseSinkOnly) {
  struct Case {
    const char* name;
    bool failing_store;
    std::function<void(const logutil::Logger&)> log;
    std::string error;
  };
  // The fake would accept an empty message, so the first case's error has to come from the
  // pipeline and not from the store.
  const Case cases[] = {
      {"empty message", false, [](const logutil::Logger& l) { l.Info(""); }, "invalid message"},
      {"store fails", true, [](const logutil::Logger& l) { l.Info("x"); }, "disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbutil::testing::TempDir dir;
    auto store = std::make_shared<FakeStore>();
    if (c.failing_store) store->Fail();
    auto [m, log] = New(store, dir.File("quorvane.log"), 3, false);
    std::atomic<int> announced = 0;
    // The drain record is rightly announced, so it is left out of the count.
    m->OnWrite([&](const Context&, const Log& l) { announced += l.Message != "drain"; });
    c.log(log);
    Drain(log, *store, 0);  // the worker has finished the step before
    EXPECT_FALSE(m->Close());
    std::vector<std::string> lines = Lines(dir.File("quorvane.log"));
    ASSERT_EQ(lines.size(), 3u);
    json report;
    for (const std::string& line : lines) {
      json j = json::parse(line);
      if (j["message"] == "log cannot be inserted into the database") report = j;
    }
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["component"], "log writer");
    EXPECT_EQ(report["level"], "error");
    EXPECT_EQ(report["error"], c.error);
    EXPECT_EQ(report["log_data"], json::parse(lines[0]));
    EXPECT_EQ(announced.load(), 0);
  }
}

TEST(LogPipelineTest, FullQueueDropsButStillPrints) {
  dbutil::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  store->HoldFirst();
  auto [m, log] = New(store, dir.File("quorvane.log"), 3, false);
  log.Info("held");
  // The worker must have taken "held" off the queue first; otherwise it would still fill a slot
  // and the number of events that fit would vary.
  store->WaitEntered();
  for (int i = 0; i < 256; ++i) log.Info("queued", {{"n", i}});
  log.Info("dropped");
  store->Release();
  // One held record plus 256 queued ones; "dropped" found the queue full.
  std::vector<Log> stored = store->Wait(257);
  EXPECT_EQ(stored.back().Message, "queued");
  EXPECT_FALSE(m->Close());

  std::vector<std::string> lines = Lines(dir.File("quorvane.log"));
  // 1 held, 256 queued, 1 dropped and 1 report make 259 lines, so "dropped" is at index 257 and
  // its report at 258.
  ASSERT_EQ(lines.size(), 259u);
  json dropped = json::parse(lines[257]);
  json report = json::parse(lines[258]);
  EXPECT_EQ(dropped["message"], "dropped");
  EXPECT_EQ(report["message"], "cannot enqueue log message");
  EXPECT_EQ(report["level"], "error");
  EXPECT_EQ(report["log_data"], dropped);
}

TEST(LogPipelineTest, EventsAfterCloseAreDropped) {
  dbutil::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  auto [m, log] = New(store, dir.File("quorvane.log"), 3, false);
  std::atomic<int> announced = 0;
  m->OnWrite([&](const Context&, const Log&) { ++announced; });
  // Closed before the first event, so the log file does not exist yet and could only appear if the
  // late write opened it.
  EXPECT_FALSE(m->Close());
  log.Error("late");
  EXPECT_EQ(announced.load(), 0);
  EXPECT_EQ(store->Wait(0).size(), 0u);  // the queue is closed: nothing reaches the store
  EXPECT_FALSE(fs::exists(dir.File("quorvane.log")));  // and the closed file is not opened again
}

// The last records of a run reach the database and its subscribers.
TEST(LogPipelineTest, CloseStoresWhatIsQueued) {
  dbutil::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  // Ten inserts of 50 ms need about half a second, so records are still queued when Close is
  // called.
  store->Delay(50 * kMillisecond);
  auto [m, log] = New(store, dir.File("quorvane.log"), 3, false);
  // Slow, not stuck: however busy the machine, Close waits for all ten.
  m->SetDrainTimeout(kHour);
  std::atomic<int> announced = 0;
  m->OnWrite([&](const Context&, const Log&) { ++announced; });
  for (int i = 0; i < 10; ++i) log.Info("queued", {{"n", i}});
  EXPECT_FALSE(m->Close());
  // A snapshot on purpose: Wait(10) would hide a Close that returned too early.
  std::vector<Log> stored = store->Wait(0);
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(json::parse(stored.back().Metadata.json())["n"], 9);
  EXPECT_EQ(announced.load(), 10);
  EXPECT_EQ(Lines(dir.File("quorvane.log")).size(), 10u);
}

// A database that does not answer cannot hold the shutdown: what is still
// queued after the deadline is dropped without a message.
TEST(LogPipelineTest, CloseGivesUpOnAStuckStore) {
  dbutil::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  // The sleep ends early only through the insert's context, so the test finishes quickly only if
  // that context is ended at the drain deadline.
  store->Delay(kHour);
  auto [m, log] = New(store, dir.File("quorvane.log"), 3, false);
  for (int i = 0; i < 3; ++i) log.Info("queued", {{"n", i}});
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(store->Wait(0).size(), 0u);
  // The three events themselves and no report of their loss; printing does not depend on the
  // store.
  EXPECT_EQ(Lines(dir.File("quorvane.log")).size(), 3u);
}

TEST(LogPipelineTest, PrettyFormColouredOnlyOnConsole) {
  const char kEscape = '\x1b';
  {
    dbutil::testing::TempDir dir;
    auto [m, log] = New(std::make_shared<FakeStore>(), dir.File("quorvane.log"), 3, true);
    log.With({{"component", "engine"}}).Info("listening", {{"port", 8985}});
    EXPECT_FALSE(m->Close());
    std::vector<std::string> lines = Lines(dir.File("quorvane.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(kEscape), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("engine"), std::string::npos);
    EXPECT_NE(lines[0].find("INF listening port=8985"), std::string::npos) << lines[0];
  }
  {
    // Capture starts before New, so whatever the "-" form writes to standard output is caught from
    // the beginning.
    testing::internal::CaptureStdout();
    auto [m, log] = New(std::make_shared<FakeStore>(), "-", 3, true);
    log.Info("listening");
    EXPECT_FALSE(m->Close());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(kEscape), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace qv::log
