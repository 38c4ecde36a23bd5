/*
 * Checks the logger helpers by counting and parsing what reaches a MemorySink: the component
 * field, the silence after interruptions, and the conversion of text lines into debug records.
 */
#include "03_log/logutil/logutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "01_vocab/base/context.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/sinks.h"

namespace qv::logutil {
namespace {

TEST(ComponentTest, AddsComponent) {
  auto sink = std::make_shared<MemorySink>();
  Component("cycle manager", Logger(sink)).Info("x");
  EXPECT_EQ(nlohmann::json::parse(sink->Records().at(0))["component"], "cycle manager");
}

TEST(NoContextLoggerTest, SilentForInterruptions) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  // The first two rows bury the interruption inside a status error and a wrapped error, so a check
  // of the outermost error alone would fail. An empty error is no interruption and keeps the
  // logger writing.
  struct Case {
    qv::Error err;
    bool writes;
  } cases[] = {
      {errutil::NewStatus(504, "timed out", ErrDeadlineExceeded), false},
      {WrapError(ErrCanceled, "cannot fetch candles"), false},
      {ErrDeadlineExceeded, false},
      {errutil::NewStatus(500, "boom"), true},
      {NewError("disk full"), true},
      {qv::Error(), true},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so the count below belongs to that row alone.
    sink->Clear();
    NoContextLogger(c.err, log).Error(c.err, "cannot continue");
    EXPECT_EQ(sink->Records().size(), c.writes ? 1u : 0u) << c.err.Text();
  }
}

TEST(DebugWriterTest, LinesBecomeDebugRecords) {
  auto sink = std::make_shared<MemorySink>();
  DebugWriter w = NewDebugWriter(Logger(sink), {"EOF"});
  // The result counts the input, not the logged text: 25 characters plus the line feed make 26.
  EXPECT_EQ(w.Write("http: TLS handshake error\n"), 26u);
  EXPECT_EQ(w.Write("read: unexpected EOF while reading\n"), 35u);  // dropped
  // Both line feeds go and nothing takes their place, so the message reads "firstsecond" while 13
  // bytes are reported.
  EXPECT_EQ(w.Write("first\nsecond\n"), 13u);
  w.StdLogger()("from a library");
  std::vector<std::string> messages;
  for (const auto& e : sink->Entries()) {
    EXPECT_EQ(e.level, Level::kDebug);
    messages.push_back(nlohmann::json::parse(e.record)["message"]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"http: TLS handshake error", "firstsecond",
                                                "from a library"}));

  // Below debug level nothing is written, yet every byte counts as written.
  auto quiet = std::make_shared<MemorySink>();
  EXPECT_EQ(NewDebugWriter(Logger(quiet, Level::kInfo), {}).Write("abc\n"), 4u);
  EXPECT_TRUE(quiet->Records().empty());
}

}  // namespace
}  // namespace qv::logutil
