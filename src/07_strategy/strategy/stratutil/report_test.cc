/*
 * These tests pin what a user may see of a failed node run and where the hidden cause goes
 * instead. Errors pass through NewError while a CrashCapture records crash reports and log lines,
 * so the visible text and the side effects are checked together. Published stands in for the
 * runner's setter and shows which id, key and value a report or config sends out. The remaining
 * tests cover the context id check, the instance ids and the trivial binder.
 */
#include "07_strategy/strategy/stratutil/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "01_vocab/base/context.h"
#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

namespace qv::stratutil {
namespace {

// Collects what a report publishes, as "key=value".
struct Published {
  std::vector<std::string> entries;
  // The setter keeps a pointer to this object, so the object must outlive it. An entry also starts
  // with the context id: id "c1", key "error" and text "interrupted" give "c1:error=interrupted".
  ContextSetter Setter() {
    return [this](const ContextID& id, std::string_view key, Value v) {
      entries.push_back(id.String() + ":" + std::string(key) + "=" + FormatValue(v));
    };
  }
};

// Runs the same cases twice, with and without a crash report address. The report's text must not
// depend on it; only the place where the cause is kept does.
TEST(NewErrorTest, Classification) {
  const qv::Error cooldown = errutil::NewStatus(429, "exchange needs to cool down");
  struct Case {
    const char* name;
    qv::Error err;
    std::string want;
    bool crash_reported;
  };
  // Several cases depend on the order of checks in Classify. The deadline wrapped with status 500
  // gives "interrupted" because interruption is tested before the status. The wrapped ErrInternal
  // is returned unchanged, so its text keeps the "again: " prefix and nothing is reported a second
  // time. The wrapped 424 falls through to the last step, which drops the "bind" prefix.
  const std::vector<Case> cases = {
      {"refusal keeps its message", cooldown, "exchange needs to cool down", false},
      {"wrapped refusal shows the status message",
       qv::WrapError(errutil::NewStatus(424, "telegram is not configured"), "bind"),
       "telegram is not configured", false},
      {"plain error", qv::NewError("socket closed"), "internal error", true},
      {"status 500", errutil::NewStatus(500, "not enough candles"), "internal error", true},
      {"status 503", errutil::NewStatus(503, "exchange down"), "internal error", true},
      {"wrapped deadline", errutil::Wrap(ErrDeadlineExceeded, 500, "cannot fetch"), "interrupted",
       false},
      {"cancellation", ErrCanceled, "interrupted", false},
      {"unknown state", ErrUnknownState, "unknown state", false},
      {"invalid context id", ErrInvalidContextID, "invalid context id", false},
      {"internal error stays", qv::WrapError(ErrInternal, "again"), "again: internal error", false},
      {"no error", qv::Error(), "unknown state", false},
  };
  for (const Case& c : cases) {
    // A new capture for each case, in place before NewError runs, so the counts below belong to
    // that case alone.
    tooltest::CrashCapture crashes;
    Error report = NewError("candle", c.err);
    EXPECT_EQ(report.Type(), "candle") << c.name;
    EXPECT_EQ(report.ErrorText(), c.want) << c.name;
    EXPECT_EQ(crashes.Texts().size(), c.crash_reported ? 1u : 0u) << c.name;
    // A crash report took the cause: the log holds nothing more.
    EXPECT_TRUE(crashes.Logged().empty()) << c.name;
  }
  // Without a crash report address the log keeps the cause of each
  // internal error, with the node that failed; the report is the same.
  for (const Case& c : cases) {
    tooltest::CrashCapture crashes(tooltest::CrashCapture::kNoAddress);
    Error report = NewError("candle", c.err);
    EXPECT_EQ(report.ErrorText(), c.want) << c.name;
    std::vector<std::string> logged = crashes.Logged();
    ASSERT_EQ(logged.size(), c.crash_reported ? 1u : 0u) << c.name;
    if (!logged.empty()) {
      auto rec = nlohmann::json::parse(logged[0]);
      EXPECT_EQ(rec["level"], "error") << logged[0];
      // The log line holds the original text, such as "socket closed", while the report above
      // shows just "internal error".
      EXPECT_EQ(rec["error"], c.err.Text()) << logged[0];
      EXPECT_EQ(rec["node"], "candle") << logged[0];
      EXPECT_EQ(rec["message"], "internal error in a strategy node") << logged[0];
    }
    EXPECT_TRUE(crashes.Texts().empty()) << c.name;
  }

  // The refusal reaches the report as that very status error.
  EXPECT_EQ(NewError("ticker", cooldown).Err(), cooldown);
  // Interruptions become the kit's own value, which the report recognises.
  EXPECT_TRUE(NewError("ticker", ErrCanceled).IsInterrupted());
  EXPECT_FALSE(NewError("ticker", cooldown).IsInterrupted());
}

// The cause is withheld from the report but must arrive in the crash report word for word, exactly
// once.
TEST(NewErrorTest, CrashReportCarriesTheErrorText) {
  tooltest::CrashCapture crashes;
  Error report = NewError("position", qv::NewError("quote asset's position data is not available"));
  EXPECT_EQ(report.ErrorText(), "internal error");
  EXPECT_EQ(crashes.Texts(),
            std::vector<std::string>{"quote asset's position data is not available"});
}

TEST(ErrorReportTest, JSONAndPublishing) {
  // Built directly, without NewError, so no classification takes part in what follows.
  Error report("candle", ErrInterrupted);
  nlohmann::ordered_json j;
  report.MarshalJSON(j);
  // The ordered JSON type keeps insertion order, so comparing the exact text also fixes "type"
  // before "error".
  EXPECT_EQ(j.dump(), R"({"type":"candle","error":"interrupted"})");
  EXPECT_TRUE(report.IsInterrupted());

  Published got;
  ContextConfig config{ContextID::Unchecked("c1")};
  report.UpdateContext(config, got.Setter());
  EXPECT_EQ(got.entries, std::vector<std::string>{"c1:error=interrupted"});

  // A plain error of the same text is not the interruption.
  EXPECT_FALSE(Error("candle", qv::NewError("interrupted")).IsInterrupted());
}

TEST(NodeTest, ContextIDs) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The last text is one two-byte UTF-8 letter; both bytes lie outside the ASCII ranges, so it is
  // refused.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"rsi-1_A9", true},
                                         {"a.b", false},
                                         {"price level", false},
                                         {"{{x}}", false},
                                         {"\xC3\xA4", false}}) {
    auto id = ContextID::Parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(id->String(), c.text);
    }
    if (!id) {
      EXPECT_EQ(id.error(), ErrInvalidContextID);
    }
  }
  EXPECT_EQ(errutil::Code(ErrInvalidContextID), 400);
}

TEST(NodeTest, InstanceIDsAreFreshRandomAlphanumerics) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    InternalID id;
    id.GenerateID();
    ASSERT_EQ(id.ID().size(), 16u);
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : id.ID()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id.ID();
    seen.insert(id.ID());
  }
  // With 16 random characters, a chance repeat among 50 ids is negligible, so a smaller set means
  // the ids are not fresh.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(NodeTest, PlainBinderAndContextConfig) {
  PlainBinder binder;
  tooltest::FakeBindInput in;
  // An error converts to true when it holds something, so false here means that binding succeeded.
  EXPECT_FALSE(binder.Bind(in));
  binder.BindErr = true;
  EXPECT_EQ(binder.Bind(in).Text(), "error");
  EXPECT_TRUE(in.subscriptions.empty());

  Published got;
  ContextConfig config;  // no context id: publishes under the empty key
  config.Add(got.Setter(), "permit", true);
  // AddError publishes the text as given; it does not classify the error as NewError does.
  config.AddError(got.Setter(), errutil::NewStatus(429, "exchange needs to cool down"));
  EXPECT_EQ(got.entries,
            (std::vector<std::string>{":permit=true", ":error=exchange needs to cool down"}));
}

}  // namespace
}  // namespace qv::stratutil
