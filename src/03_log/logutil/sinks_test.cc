/*
 * Checks the console form, the fan-out and the file sink by comparing exact output. MemorySink
 * serves as the target wherever the written records must be read back, and the file test reads its
 * file through a stream. Console times depend on the local zone, so that test sets the zone for
 * its own duration.
 */
#include "03_log/logutil/sinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qv::logutil {
namespace {

// Restores the zone in the destructor, so it comes back even when an ASSERT leaves the test early.
class ZoneOverride {
 public:
  ZoneOverride() : saved_(Location::Local()) {
    Location::SetLocal(*Location::Load("Europe/Berlin"));
  }
  ~ZoneOverride() { Location::SetLocal(saved_); }

 private:
  const Location* saved_;
};

TEST(ConsoleSinkTest, Format) {
  // Fixes the expected times on any machine: 10:00:00Z in July becomes 12:00:00 CEST, two hours
  // ahead.
  ZoneOverride berlin;
  ConsoleSink plain(std::make_shared<MemorySink>(), false);
  struct Case {
    const char* record;
    const char* line;
  } cases[] = {
      {R"({"level":"error","version":"1.0.4","component":"engine","zeta":1,"error":"boom","alpha":"x y","time":"2024-02-19T12:41:05+01:00","message":"cannot save"})",
       "Monday, 19-Feb-24 12:41:05 CET engine 1.0.4 ERR cannot save error=boom alpha=x y zeta=1"},
      {R"({"level":"debug","time":"2024-07-01T10:00:00Z","message":"m","list":[1,"a"],"flag":true})",
       "Monday, 01-Jul-24 12:00:00 CEST DBG m flag=true list=[1,\"a\"]"},
      {R"({"level":"warn","message":"w"})", "WRN w"},
      {R"({"level":"info"})", "INF"},
      {"not json at all\n", "not json at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain.Format(c.record), c.line) << c.record;

  auto out = std::make_shared<MemorySink>();
  ConsoleSink colored(out, true);
  // An error that tests false means success.
  ASSERT_FALSE(colored.Write(Level::kInfo, R"({"level":"info","message":"hi","k":"v"})"
                                           "\n"));
  auto lines = out->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kInfo);
  EXPECT_NE(lines[0].record.find("\x1b["), std::string::npos);
  EXPECT_TRUE(lines[0].record.ends_with("\n"));
  EXPECT_EQ(plain.Format(R"({"level":"info","message":"hi","k":"v"})").find("\x1b["),
            std::string::npos);
}

class BrokenSink final : public Sink {
 public:
  qv::Error Write(Level, std::string_view) override { return NewError("full"); }
};

TEST(MultiSinkTest, WritesEverySinkPastFailures) {
  auto a = std::make_shared<MemorySink>();
  auto b = std::make_shared<MemorySink>();
  // The first broken sink stands between a and b, so the record in b proves that writing went on;
  // the second makes two failures to aggregate.
  MultiSink multi({a, std::make_shared<BrokenSink>(), b, std::make_shared<BrokenSink>()});
  qv::Error err = multi.Write(Level::kWarn, "{}\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "2 errors occurred:\n\t* full\n\t* full\n\n");
  EXPECT_EQ(a->Records(), std::vector<std::string>{"{}"});
  EXPECT_EQ(b->Records(), std::vector<std::string>{"{}"});
}

TEST(FdSinkTest, AppendsToAFile) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qv-fdsink-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "quorvane.log").string();
  {
    auto sink = FdSink::OpenFile(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().Text();
    Logger log(*sink);
    log.Info("one");
    log.Info("two");
  }
  {
    auto sink = FdSink::OpenFile(path);
    ASSERT_TRUE(sink.has_value());
    // The first sink went with its block, so this is a fresh open, which must add to the two
    // earlier lines and not truncate them.
    Logger(*sink).Info("three");
  }
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(in, line)) messages.push_back(nlohmann::json::parse(line)["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three"}));
  std::filesystem::remove_all(dir);

  // The directory has just been removed, and O_CREAT creates a file but no parent directories, so
  // the open fails.
  auto missing = FdSink::OpenFile((dir / "no" / "such" / "file.log").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("cannot open log file: "))
      << missing.error().Text();
}

}  // namespace
}  // namespace qv::logutil
