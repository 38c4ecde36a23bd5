/*
 * Checks loggers end to end: each test logs through a real sink object, then compares the text
 * that arrives with the expected JSON. Most tests write into a MemorySink and parse its records
 * back, so key order, value text and level filtering are judged from the finished output. A sink
 * that fails on purpose covers the error path, and a threaded test covers concurrent writes. The
 * local zone and the development flag are shared by the whole process, so tests that change them
 * put the old value back.
 */
#include "03_log/logutil/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "03_log/logutil/sinks.h"

namespace qv::logutil {
namespace {

using namespace std::chrono_literals;

// The keys come back in the order they stand in the record, because ordered_json keeps insertion
// order; plain nlohmann::json would sort them and hide a misplaced field.
std::vector<std::string> RecordKeys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Runs the test with the machine's zone set to Berlin, so offsets show.
class LocalZone {
 public:
  // The old zone is saved before the new one is set, as members are initialised before the
  // constructor body runs. The object must stay alive until the last check that reads
  // Location::Local().
  LocalZone() : saved_(Location::Local()) { Location::SetLocal(*Location::Load("Europe/Berlin")); }
  ~LocalZone() { Location::SetLocal(saved_); }

 private:
  const Location* saved_;
};

// Three records cover the shapes: a message with fields, an attached error, and an empty message.
// The two chained With calls show that context fields keep the order in which they were added.
TEST(LoggerTest, RecordShape) {
  LocalZone berlin;
  auto sink = std::make_shared<MemorySink>();
  Logger log = Logger(sink).With({{"version", "1.0.4+aurora"}}).With({{"component", "engine"}});
  Time before = Now();
  log.Info("listening", {{"address", "http://localhost:8985"}, {"n", 3}});
  log.Error(NewError("disk full"), "cannot save on completion");
  log.Warn("");

  auto records = sink->Records();
  ASSERT_EQ(records.size(), 3u);
  auto info = nlohmann::ordered_json::parse(records[0]);
  EXPECT_EQ(RecordKeys(info), (std::vector<std::string>{"level", "version", "component", "address",
                                                        "n", "time", "message"}));
  EXPECT_EQ(info["level"], "info");
  EXPECT_EQ(info["version"], "1.0.4+aurora");
  EXPECT_EQ(info["component"], "engine");
  EXPECT_EQ(info["message"], "listening");

  // Local time with its offset, to the second.
  std::string text = info["time"];
  auto t = Time::ParseRFC3339(text);
  ASSERT_TRUE(t.has_value()) << text;
  EXPECT_EQ(text.find('.'), std::string::npos) << text;
  // The offset is looked up for the record's own instant, since Berlin is at 3600 seconds in
  // winter and 7200 in summer; the test holds in either season.
  int offset = Location::Local()->OffsetAt(t->Unix());
  EXPECT_EQ(t->OffsetSeconds(), offset) << text;
  EXPECT_TRUE(text.ends_with(offset == 3600 ? "+01:00" : "+02:00")) << text;
  // Records carry whole seconds, so the start time is cut to the second too. A start at 12:41:00.7
  // and a record reading 12:41:00 would otherwise look out of order.
  EXPECT_FALSE(t->Before(before.Truncate(kSecond)));

  auto err = nlohmann::ordered_json::parse(records[1]);
  EXPECT_EQ(RecordKeys(err), (std::vector<std::string>{"level", "version", "component", "error",
                                                       "time", "message"}));
  EXPECT_EQ(err["level"], "error");
  EXPECT_EQ(err["error"], "disk full");
  // An empty message leaves the key out.
  EXPECT_EQ(RecordKeys(nlohmann::ordered_json::parse(records[2])),
            (std::vector<std::string>{"level", "version", "component", "time"}));
  EXPECT_EQ(sink->Entries()[1].level, Level::kError);
  EXPECT_TRUE(sink->Entries()[0].record.ends_with("}\n"));
}

TEST(LoggerTest, FieldValues) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  // A Value keeps only a pointer to a JSON document, so doc is a named variable that outlives the
  // table. Key b stands before a to show that the document's own order is kept.
  nlohmann::ordered_json doc = {{"b", 1}, {"a", {1, 2}}};
  qv::Error err = NewError("boom");
  // Each row pairs a value with the exact JSON text expected. Doubles that JSON cannot express
  // become strings, and in the malformed UTF-8 rows every bad byte gets its own U+FFFD: the three
  // bytes ED A0 80 give three.
  struct Case {
    Value value;
    const char* json;
  } cases[] = {
      {true, "true"},
      {-42, "-42"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {std::nan(""), R"("NaN")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
      {"say \"hi\"\n\t\x01", R"("say \"hi\"\n\t\u0001")"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xF0\x9F\x9A\x80\""},
      {"bad \xFF\xC3 utf8", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD utf8\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
      {err, R"("boom")"},
      {qv::Error(), "null"},
      {nullptr, "null"},
      {Time::FromUnix(1708342860, 500000000), R"("2024-02-19T11:41:00.5Z")"},
      {90s, R"("1m30s")"},
      {1500us, R"("1.5ms")"},
      {RawJSON{R"({"x":[1]})"}, R"({"x":[1]})"},
      {RawJSON{}, "null"},
      {doc, R"({"b":1,"a":[1,2]})"},
  };
  for (const auto& c : cases) {
    sink->Clear();
    log.At(Level::kInfo).With("k", c.value).Send();
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u);
    // Searching up to the following "time" key pins the whole value: an output of 1.55 would not
    // pass for 1.5.
    EXPECT_NE(records[0].find(std::string(",\"k\":") + c.json + ",\"time\""), std::string::npos)
        << records[0] << " wants " << c.json;
    // With exceptions turned off, parse returns a discarded value for bad JSON, so a broken record
    // is reported with its text and the remaining rows still run.
    EXPECT_FALSE(nlohmann::json::parse(records[0], nullptr, false).is_discarded()) << records[0];
  }
}

// Covers the verbosity mapping with values outside 0 to 3, the level names, the filtering done by
// NewLogger, and loggers with a raised minimum or no sink.
TEST(LoggerTest, Levels) {
  struct Case {
    int verbosity;
    Level min;
  } cases[] = {{-1, Level::kError}, {0, Level::kError}, {1, Level::kWarn},
               {2, Level::kInfo},   {3, Level::kDebug}, {4, Level::kDebug}};
  for (const auto& c : cases) EXPECT_EQ(LevelForVerbosity(c.verbosity), c.min) << c.verbosity;
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
  EXPECT_EQ(LevelName(Level::kInfo), "info");
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelName(Level::kError), "error");

  for (int verbosity = 0; verbosity <= 3; verbosity++) {
    auto sink = std::make_shared<MemorySink>();
    Logger log = NewLogger(sink, verbosity);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::vector<std::string> got;
    for (const auto& r : sink->Records()) {
      auto j = nlohmann::ordered_json::parse(r);
      // The version is a context field, so it stands at index 1, directly after the level.
      EXPECT_EQ(RecordKeys(j).at(1), "version");
      got.push_back(j["message"]);
    }
    std::vector<std::string> all = {"d", "i", "w", "e"};
    // Each step down in verbosity drops one more record from the front. Verbosity 1 skips 3 - 1 =
    // 2 entries, d and i, and leaves w and e.
    EXPECT_EQ(got, std::vector<std::string>(all.begin() + (3 - verbosity), all.end()));
  }

  auto sink = std::make_shared<MemorySink>();
  Logger warn = Logger(sink).WithLevel(Level::kWarn);
  EXPECT_FALSE(warn.At(Level::kInfo).Enabled());
  EXPECT_TRUE(warn.At(Level::kWarn).Enabled());
  // A logger without a sink is disabled at every level, even error, so the call below has nowhere
  // to write and must simply return.
  EXPECT_FALSE(Logger::Nop().Enabled(Level::kError));
  Logger::Nop().Error("nothing");
}

// The child's component takes over the parent's second place while session_id is appended after
// it. Logging through the parent afterwards proves that With left the parent's own context
// unchanged.
TEST(LoggerTest, ChildrenReplaceKeysInPlace) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = Logger(sink).With({{"version", "1"}, {"component", "engine"}});
  Logger child = log.With({{"component", "cycle manager"}, {"session_id", "abc"}});
  child.Info("x");
  log.Info("y");
  auto first = nlohmann::ordered_json::parse(sink->Records()[0]);
  EXPECT_EQ(RecordKeys(first), (std::vector<std::string>{"level", "version", "component",
                                                         "session_id", "time", "message"}));
  EXPECT_EQ(first["component"], "cycle manager");
  EXPECT_EQ(nlohmann::ordered_json::parse(sink->Records()[1])["component"], "engine");
}

// Fields follow the order of the builder calls, so the error lands between topic and a instead of
// at a fixed place.
TEST(LoggerTest, EventBuilder) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  log.At(Level::kWarn)
      .With("topic", "t")
      .Err(NewError("no"))
      .With({{"a", 1}})
      .Msg("cannot confirm");
  {
    // The inner scope destroys the unsent event before the records are read, so the count of one
    // below also proves that the destructor writes nothing.
    Event dropped = log.At(Level::kInfo);
    dropped.With("x", 1);  // never sent
  }
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  auto j = nlohmann::ordered_json::parse(records[0]);
  EXPECT_EQ(RecordKeys(j),
            (std::vector<std::string>{"level", "topic", "error", "a", "time", "message"}));
  EXPECT_EQ(j["level"], "warn");
}

// Fails every write in one of the two ways open to a sink: by returning an error or by throwing.
class FailingSink final : public Sink {
 public:
  explicit FailingSink(bool throws) : throws_(throws) {}
  qv::Error Write(Level, std::string_view) override {
    if (throws_) throw std::runtime_error("sink exploded");
    return NewError("disk full");
  }

 private:
  bool throws_;
};

// Runs all four pairs of failure kind and build mode. The caller must get control back in each,
// and only development mode may print the cause.
TEST(LoggerTest, FailingSinkNeverFailsTheCaller) {
  for (bool throws : {false, true}) {
    for (bool dev : {false, true}) {
      // The flag is shared by the process, so each pass restores it before the checks, whatever
      // their outcome.
      bool saved = IsDevelopment();
      SetDevelopment(dev);
      testing::internal::CaptureStderr();
      Logger(std::make_shared<FailingSink>(throws)).Error("lost");
      std::string printed = testing::internal::GetCapturedStderr();
      SetDevelopment(saved);
      if (dev) {
        EXPECT_EQ(printed, std::string("logerror (devonly): could not write event: ") +
                               (throws ? "sink exploded" : "disk full") + "\n");
      } else {
        EXPECT_EQ(printed, "");
      }
    }
  }
}

// Eight threads log 200 records each into one sink, 1600 in all. Interleaved writes would break
// the JSON or the counts.
TEST(LoggerTest, ManyThreadsWriteWholeRecords) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = Logger(sink).With({{"component", "engine"}});
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&log, t] {
      // Each thread derives its own child, which writes to the same sink. The parent is captured
      // by reference and stays valid because the threads are joined before the test ends.
      Logger mine = log.With({{"thread", t}});
      for (int i = 0; i < kEach; i++) mine.Info("tick", {{"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  auto records = sink->Records();
  ASSERT_EQ(records.size(), size_t{kThreads * kEach});
  std::vector<int> per_thread(kThreads);
  // Parsing throws on a torn record and so fails the test; the tally per thread then shows that no
  // record was lost or credited to another thread.
  for (const auto& r : records) {
    auto j = nlohmann::json::parse(r);
    per_thread[j["thread"].get<int>()]++;
  }
  for (int n : per_thread) EXPECT_EQ(n, kEach);
}

}  // namespace
}  // namespace qv::logutil
