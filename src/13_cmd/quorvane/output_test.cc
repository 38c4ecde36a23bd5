/*
 * Checks the text helpers of the management commands together with password generation and the
 * parsing of permission keywords. Each test compares results with literal expectations, except for
 * the random passwords, which are tested for the properties they must have.
 */
#include "13_cmd/quorvane/output.h"

#include <gtest/gtest.h>

#include <set>

#include "06_records/user/password.h"
#include "13_cmd/quorvane/password.h"
#include "13_cmd/quorvane/user_cli.h"

namespace qv::quorvane {
namespace {

// The NUL case passes its length, as a plain literal would end at the NUL. The override case
// splits its literal because "\xae" followed directly by "e" would be read as one longer hex
// escape.
TEST(Quote, EscapesWhatWouldMisleadTheReader) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\r\t", "\"line\\nnext\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},         // not UTF-8
      {"\xe2\x80\xae"
       "evil",
       "\"\\u202eevil\""},  // right-to-left override
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// The input ends in 59.9 seconds, so a result of 11:41 shows that seconds are cut off and not
// rounded up to 11:42.
TEST(DisplayTime, YearToMinuteAndZone) {
  auto t = Time::ParseRFC3339("2024-02-19T11:41:59.9Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(DisplayTime(*t), "2024-02-19 11:41 UTC");
}

TEST(GeneratePassword, LongEnoughAndMeetsTheRule) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string p = GeneratePassword();
    EXPECT_EQ(p.size(), 22u);
    EXPECT_FALSE(user::CheckPassword(p)) << p;
    EXPECT_EQ(p.find_first_of(" \"'\\`"), std::string::npos) << p;
    seen.insert(p);
  }
  // A set drops duplicates, so 200 entries mean that no password came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ParsePermissions, ShortcutsAndKeywords) {
  using P = user::Permissions;
  // Dereferences the result unchecked, so it is fit for valid lists only; the failing lists below
  // call ParsePermissions directly.
  auto bits = [](std::vector<std::string> items) { return ParsePermissions(items)->bits(); };
  EXPECT_EQ(bits({}), 0);
  EXPECT_EQ(bits({"all"}), 0xffff);
  EXPECT_EQ(bits({"all-write"}), P::kUsersWrite | P::kEngineStateWrite | P::kEngineConfigsWrite |
                                     P::kExchangeOrdersWrite | P::kExchangeConfigsWrite);
  EXPECT_EQ(bits({"all-read", "users-write"}) & P::kUsersWrite, P::kUsersWrite);
  EXPECT_EQ(bits({"all-read"}) & (P::kUsersWrite | P::kEngineStateWrite), 0);
  EXPECT_EQ(bits({"all-read"}), 0x4 | 0x8 | 0x20 | 0x80 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x8000);
  EXPECT_EQ(bits({"logs-read", "exchange-identities-read"}), 0x8004);
  // One unknown keyword fails the whole list, even next to "all".
  auto bad = ParsePermissions({"all", "bogus"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid permission");
  EXPECT_FALSE(ParsePermissions({"ALL"}));
}

}  // namespace
}  // namespace qv::quorvane
