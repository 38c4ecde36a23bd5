/*
 * Runs decoded curfew tools at chosen instants and checks the permit, the written report, the
 * published values, the JSON form and the validation texts. MustDecode prepares the zone and
 * schedules, so Exec only has to convert and test the time. PermitsAt carries the time cases and
 * holds the live and the historical run to one answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"
#include "07_strategy/strategy/tool/tooltest/fake_input.h"
#include "07_strategy/strategy/tool/tooltest/tool_text.h"

namespace qv::tool {
namespace {

using nlohmann::json;
using stratutil::Value;
using tooltest::MustDecode;
using tooltest::Written;

// ExecHistorical gets the same input as Exec and must agree with it, so one expected value covers
// both paths.
bool PermitsAt(const Tool& t, const char* rfc3339) {
  tooltest::FakeInput in;
  in.exec_time = *Time::ParseRFC3339(rfc3339);
  bool live = t.Exec(in)->Permits();
  EXPECT_EQ(t.ExecHistorical(in)->Permits(), live) << rfc3339;
  return live;
}

TEST(CurfewTest, SchedulesInANamedZone) {
  // Vilnius is UTC+2 in winter and UTC+3 in summer; clocks went forward on
  // 2024-03-31 at 03:00 and back on 2024-10-27 at 04:00.
  ToolPtr minute = MustDecode(
      R"({"type":"curfew","time_zone":"Europe/Vilnius","schedules":["0 9 * * *","30 3 * * *"]})");
  // With six fields the first is the second, so this schedule names 09:00:00 exactly.
  ToolPtr second =
      MustDecode(R"({"type":"curfew","time_zone":"Europe/Vilnius","schedules":["0 0 9 * * *"]})");
  struct Case {
    const char* at;
    bool minute;  // "0 9 * * *" or "30 3 * * *"
    bool second;  // "0 0 9 * * *"
  };
  // The instants are in UTC: 09:00 in Vilnius is 07:00Z on 30 March but 06:00Z a day later. A
  // five-field schedule is due at second 0 of its minute, so 09:00:30 is refused. In October 03:30
  // comes twice, and both passes are due.
  const Case cases[] = {
      {"2024-03-30T07:00:00Z", true, true},    // 09:00:00 EET
      {"2024-03-30T07:00:30Z", false, false},  // 09:00:30
      {"2024-03-30T07:01:00Z", false, false},  // 09:01:00
      {"2024-03-30T09:00:00Z", false, false},  // 09:00 in UTC is not 09:00 there
      {"2024-03-31T06:00:00Z", true, true},    // 09:00:00 EEST, after the change
      {"2024-03-31T07:00:00Z", false, false},  // 10:00 EEST
      {"2024-03-31T01:30:00Z", false, false},  // 04:30 EEST: 03:30 was skipped
      {"2024-10-27T00:30:00Z", true, false},   // 03:30 EEST, first pass
      {"2024-10-27T01:30:00Z", true, false},   // 03:30 EET, second pass
      {"2024-10-27T01:30:01Z", false, false},  // 03:30:01 EET
      {"2024-10-27T07:00:00Z", true, true},    // 09:00 EET again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PermitsAt(*minute, c.at), c.minute) << c.at;
    EXPECT_EQ(PermitsAt(*second, c.at), c.second) << c.at;
  }
}

TEST(CurfewTest, ReportsAndDefaults) {
  // Six stars match any second, so the result does not depend on the input's own execution time.
  ToolPtr always = MustDecode(R"({"type":"curfew","context_id":"c","schedules":["* * * * * *"]})");
  tooltest::FakeInput in;
  ReportPtr r = always->Exec(in);
  EXPECT_EQ(Written(*r), R"({"type":"curfew","permit":true})");
  EXPECT_EQ(in.PublishedKeys("c"), std::vector<std::string>{"permit"});
  EXPECT_EQ(in.Published("tools.c.permit"), Value(true));

  // An empty zone is UTC.
  ToolPtr utc = MustDecode(R"({"type":"curfew","schedules":["0 9 * * *"]})");
  EXPECT_TRUE(PermitsAt(*utc, "2024-03-30T09:00:00Z"));
  EXPECT_FALSE(PermitsAt(*utc, "2024-03-30T09:00:10Z"));
  EXPECT_FALSE(PermitsAt(*utc, "2024-03-30T07:00:00Z"));

  const char* doc = R"({"type":"curfew","bind_err":true,"context_id":"c","description":"d",)"
                    R"("time_zone":"Asia/Tokyo","schedules":["@daily"]})";
  // Ordered JSON keeps insertion order, so comparing the dump also fixes the key order. The input
  // lists its keys backwards and spells the type " Curfew ", which must come out as "curfew".
  nlohmann::ordered_json out;
  ASSERT_FALSE(MustDecode(R"({"schedules":["@daily"],"time_zone":"Asia/Tokyo","description":"d",)"
                          R"("context_id":"c","bind_err":true,"type":" Curfew "})")
                   ->MarshalJSON(out));
  EXPECT_EQ(out.dump(), doc);
  tooltest::FakeBindInput bind;
  EXPECT_EQ(MustDecode(doc)->Bind(bind).Text(), "error");
}

TEST(CurfewTest, Validation) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Decoding accepts an unknown zone and a four-field schedule; it is Validate that refuses them.
  // The 0 in the schedule text is the index of the bad entry.
  const Case cases[] = {
      {R"({"type":"curfew","time_zone":"Europe/Vilnius","schedules":["0 9 * * *"]})", ""},
      {R"({"type":"curfew","time_zone":"Mars/Base","schedules":["0 9 * * *"]})",
       "time_zone: invalid time zone."},
      {R"({"type":"curfew","schedules":["* * * *"]})", "schedules: (0: invalid schedule.)."},
      {R"({"type":"curfew","schedules":[]})", "schedules: cannot be blank."},
      {R"({"type":"curfew"})", "schedules: cannot be blank."},
  };
  for (const Case& c : cases) {
    qv::Error err = MustDecode(c.doc)->Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.doc;
  }
}

TEST(CurfewTest, AnUncheckedBadScheduleIsAnInternalError) {
  tooltest::CrashCapture crashes;
  // The three-field schedule stands first because Exec stops at the first schedule that is due; a
  // due one ahead of it would permit before the parse error was reached.
  ToolPtr t = MustDecode(R"({"type":"curfew","context_id":"c","schedules":["* * *","* * * * *"]})");
  tooltest::FakeInput in;
  ReportPtr r = t->Exec(in);
  EXPECT_FALSE(r->Permits());
  EXPECT_EQ(Written(*r), R"({"type":"curfew","error":"internal error"})");
  EXPECT_EQ(in.Published("tools.c.error"), Value(std::string("internal error")));
  EXPECT_EQ(crashes.Texts().size(), 1u);
}

}  // namespace
}  // namespace qv::tool
