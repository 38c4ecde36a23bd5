/*
 * Runs ScanMessage over a table of texts and compares the fields of the result, covering member
 * kinds, duplicates, nesting, other top-level values and malformed input. A separate check covers
 * a NUL byte, which the table's C strings could not carry.
 */
#include "09_beast/ws/internal/wsconn/json_scan.h"

#include <gtest/gtest.h>

namespace qv::wsconn {
namespace {

using Kind = MessageScan::Kind;

TEST(JSONScanTest, TopLevelMembers) {
  struct Case {
    const char* text;
    bool valid, object;
    Kind id_kind;
    uint64_t id;
    Kind topic_kind;
    const char* topic;
  };
  // The number cases sit at the edges of kUnsigned: 18446744073709551615 is the largest 64-bit
  // value and still fits, while one more, a minus sign or a fraction such as 7.0 gives kOther.
  const Case cases[] = {
      {R"({"id":7,"topic":"sub~ping@version"})", true, true, Kind::kUnsigned, 7, Kind::kString,
       "sub~ping@version"},
      {R"({"topic":"x","extra":{"id":3,"topic":5}})", true, true, Kind::kAbsent, 0, Kind::kString,
       "x"},
      {R"({"id":18446744073709551615})", true, true, Kind::kUnsigned, 18446744073709551615u,
       Kind::kAbsent, ""},
      {R"({"id":-1})", true, true, Kind::kOther, 0, Kind::kAbsent, ""},
      {R"({"id":7.0,"topic":null})", true, true, Kind::kOther, 0, Kind::kNull, ""},
      {R"({"id":18446744073709551616})", true, true, Kind::kOther, 0, Kind::kAbsent, ""},
      {R"({"id":"7","topic":["a"]})", true, true, Kind::kString, 0, Kind::kOther, ""},
      {R"({"id":1,"id":2})", true, true, Kind::kUnsigned, 2, Kind::kAbsent, ""},
      {R"([{"id":1}])", true, false, Kind::kAbsent, 0, Kind::kAbsent, ""},
      {"42", true, false, Kind::kAbsent, 0, Kind::kAbsent, ""},
      {"not json", false, false, Kind::kAbsent, 0, Kind::kAbsent, ""},
      {R"({"id":1} x)", false, false, Kind::kAbsent, 0, Kind::kAbsent, ""},
      {R"({"id":1)", false, false, Kind::kAbsent, 0, Kind::kAbsent, ""},
      {"", false, false, Kind::kAbsent, 0, Kind::kAbsent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MessageScan s = ScanMessage(c.text);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.object, c.object);
    EXPECT_EQ(s.id_kind, c.id_kind);
    // The number has meaning for kUnsigned alone, so other kinds leave it unchecked.
    if (c.id_kind == Kind::kUnsigned) {
      EXPECT_EQ(s.id, c.id);
    }
    EXPECT_EQ(s.topic_kind, c.topic_kind);
    EXPECT_EQ(s.topic, c.topic);
  }
  // The parser would stop at a NUL byte and take what came before it.
  constexpr std::string_view kNulInside("{\"id\":1}\0{", 10);
  // The length 10 is given explicitly: eight bytes of valid JSON, the NUL and a brace. Without it
  // the view would end at the NUL and the text would pass.
  EXPECT_FALSE(ScanMessage(kNulInside).valid);
}

}  // namespace
}  // namespace qv::wsconn
