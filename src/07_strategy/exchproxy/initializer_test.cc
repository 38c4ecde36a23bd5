/*
 * Runs the lazy initialiser against a scripted inner exchange and a sleeper that records each
 * back-off wait instead of spending it, so that the background task races ahead while its timing
 * can still be checked. Latches tell a test when the task has reached a known point; in the first
 * two tests Close then ends and awaits the task, after which waits and call counters can be read
 * without a lock. Log records are kept as parsed JSON and counted by level and message.
 */
#include "07_strategy/exchproxy/initializer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::exchproxy {
namespace {

class CaptureSink : public logutil::Sink {
 public:
  Error Write(logutil::Level, std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.push_back(nlohmann::json::parse(record));
    return Error();
  }
  // Returns a copy, so that callers can loop over it while the background task may still be
  // logging.
  std::vector<nlohmann::json> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  int Count(std::string_view level, std::string_view message) {
    int n = 0;
    // The whole condition counts as 0 or 1, so n grows by one for a record that matches both level
    // and message.
    for (const auto& r : Records()) n += r["level"] == level && r["message"] == message;
    return n;
  }

 private:
  // Guards records_.
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

// Init answers from a script; a call may block until released.
class ScriptedAdapter : public exchtest::FakeAdapter {
 public:
  // Must be set before NewInitializer, whose background task may call it at once; calling an empty
  // std::function throws.
  std::function<Error(const Context&, int call)> init;
  Error Init(const Context& ctx) override { return init(ctx, ++init_calls); }
};

// Records every back-off wait; blocks from the given wait on until the
// task is cancelled.
struct RecordingSleeper {
  // Guards waits.
  std::mutex mu;
  std::vector<Duration> waits;
  // Waits are counted from 1: with 30, waits 1 to 29 return at once and the 30th blocks. The
  // default is never reached.
  size_t block_from = SIZE_MAX;
  std::latch* reached = nullptr;

  // The function keeps a pointer to this object, so the sleeper must outlive the Initializer; the
  // tests declare it first.
  Initializer::Sleeper Fn() {
    return [this](const Context& ctx, Duration d) {
      size_t n;
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
        // Taken under the lock but used after it, so that a blocked wait does not hold the mutex.
        n = waits.size();
      }
      if (n < block_from) return true;
      if (n == block_from && reached) reached->count_down();
      ctx.WaitDone();
      return false;
    };
  }
};

const Error kDown = errutil::NewStatus(503, "exchange is down");

TEST(Initializer, RetriesWithGrowingWaitsUntilInitSucceeds) {
  auto sink = std::make_shared<CaptureSink>();
  auto inner = std::make_shared<ScriptedAdapter>();
  std::latch done(1);
  inner->init = [&](const Context&, int call) {
    // Calls 1 to 3 fail and call 4 succeeds, which gives three waits.
    if (call < 4) return kDown;
    done.count_down();
    return Error();
  };
  RecordingSleeper sleeper;
  auto init = NewInitializer(inner, logutil::Logger(sink), sleeper.Fn());
  // The latch opens inside the fourth Init, before the task has ended; the Close below is what
  // makes reading waits race-free.
  done.wait();
  EXPECT_FALSE(init->Close());

  ASSERT_EQ(sleeper.waits.size(), 3u);
  // Seconds before the random spread: 0.5, then 0.5 x 1.5 = 0.75, then 0.75 x 1.5 = 1.125. The
  // first wait may thus be anything from 0.25 s to 0.75 s.
  const double centres[] = {0.5, 0.75, 1.125};
  for (size_t i = 0; i < 3; ++i) {
    double s = std::chrono::duration<double>(sleeper.waits[i]).count();
    EXPECT_GE(s, centres[i] * 0.5) << i;
    EXPECT_LE(s, centres[i] * 1.5) << i;
  }
  EXPECT_EQ(sink->Count("warn", "automatic init failure"), 3);
  for (const auto& r : sink->Records()) {
    EXPECT_EQ(r["proxy"], "initializer");
    if (r["message"] == "automatic init failure") {
      EXPECT_EQ(r["error"], "exchange is down");
      EXPECT_TRUE(r.contains("next_retry"));
    }
  }
  EXPECT_EQ(sink->Count("error", "automatic init is not possible"), 0);

  // Initialised for good: requests do not call the inner Init again.
  EXPECT_TRUE(init->Candles(Context(), {}).has_value());
  EXPECT_TRUE(init->PlaceOrder(Context(), {}).has_value());
  EXPECT_EQ(inner->init_calls, 4);
  EXPECT_EQ(inner->close_calls, 1);
}

TEST(Initializer, WaitsSettleAtTheCapAndCloseEndsTheTaskQuietly) {
  auto sink = std::make_shared<CaptureSink>();
  auto inner = std::make_shared<ScriptedAdapter>();
  inner->init = [](const Context&, int) { return kDown; };
  std::latch reached(1);
  RecordingSleeper sleeper;
  sleeper.block_from = 30;
  sleeper.reached = &reached;
  auto init = NewInitializer(inner, logutil::Logger(sink), sleeper.Fn());
  reached.wait();
  EXPECT_FALSE(init->Close());

  ASSERT_EQ(sleeper.waits.size(), 30u);
  // The interval at index 10 is about 28.8 s and the next would be about 43.2 s, so the 40 s cap
  // holds from index 11 on; half and one and a half times 40 s give the bounds.
  for (size_t i = 15; i < 30; ++i) {
    EXPECT_GE(sleeper.waits[i], 20 * kSecond) << i;
    EXPECT_LE(sleeper.waits[i], 60 * kSecond) << i;
  }
  // An attempt comes before each wait, and the 30th wait ends by cancellation, so there is no 31st
  // attempt.
  EXPECT_EQ(inner->init_calls, 30);
  EXPECT_EQ(sink->Count("warn", "automatic init failure"), 30);
  for (const auto& r : sink->Records()) EXPECT_NE(r["level"], "error") << r.dump();
}

TEST(Initializer, RequestsWaitForARunningAttemptAndThenTryThemselves) {
  auto inner = std::make_shared<ScriptedAdapter>();
  inner->symbols = {asset::Symbol("BTC", "USDT")};
  std::latch entered(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const Error first = errutil::NewStatus(503, "first attempt");
  const Error second = errutil::NewStatus(503, "second attempt");
  inner->init = [&](const Context&, int call) {
    if (call > 1) return second;
    entered.count_down();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return first;
  };
  RecordingSleeper sleeper;
  sleeper.block_from = 1;  // the background task makes one attempt only
  auto init = NewInitializer(inner, logutil::Logger(), sleeper.Fn());
  // From here on the background attempt is inside Init and stays there until release is set.
  entered.wait();

  // Market lists never wait for initialisation.
  EXPECT_EQ(init->Symbols()->size(), 1u);
  // A request whose context has ended gives up waiting.
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  auto gave_up = init->Candles(cancelled, {});
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(gave_up.error().Is(ErrCanceled));

  Result<std::vector<chartutil::Candle>> got;
  // Whether this thread starts waiting before or after the release does not matter: the first
  // attempt fails either way and the request makes the second call itself.
  std::thread request([&] { got = init->Candles(Context(), {}); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  request.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(second));
  EXPECT_EQ(inner->init_calls, 2);
  EXPECT_EQ(inner->candles_calls, 0);
  EXPECT_FALSE(init->Close());
}

}  // namespace
}  // namespace qv::exchproxy
