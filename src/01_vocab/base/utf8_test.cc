/*
 * Checks the UTF-8 decoder, validator, counter and encoder against one another and against
 * hand-written byte sequences. One table of good and broken texts goes through all three readers,
 * so they must agree on what is invalid and how many code points it yields. The encoder is checked
 * by decoding its output again.
 */
#include "01_vocab/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Evaluated at compile time, so this also keeps the functions usable in constant expressions.
static_assert(RuneCount("a\xC3\xA4\xE2\x82\xAC") == 3);
static_assert(ValidUTF8("\xF0\x9F\x98\x80") && !ValidUTF8("\xC0\xAF"));

// Decodes s whole: the code points and whether any byte was invalid.
std::vector<char32_t> Decode(std::string_view s, bool* invalid) {
  std::vector<char32_t> out;
  // DecodeRune advances pos itself, by at least one byte, which ends the loop. It sets the flag
  // but does not clear it, so callers start with false.
  for (std::size_t pos = 0; pos < s.size();) out.push_back(DecodeRune(s, &pos, invalid));
  return out;
}

TEST(UTF8, DecodesAndReplacesOneBytePerFault) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<char32_t> runes;
    bool valid;
  };
  const char32_t E = kRuneError;
  // Some literals are split because a hex escape would take a following "a" as another digit.
  const Case cases[] = {
      {"ascii", "a\x7F", {'a', 0x7F}, true},
      {"every length",
       "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       {0x80, 0x800, 0x10000, 0x10FFFF},
       true},
      {"a valid U+FFFD is no fault", "\xEF\xBF\xBD", {E}, true},
      {"overlong two bytes", "\xC0\xAF", {E, E}, false},
      {"overlong three bytes", "\xE0\x80\xAF", {E, E, E}, false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", {E, E, E, E}, false},
      {"surrogate", "\xED\xA0\x80", {E, E, E}, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {E, E, E, E}, false},
      {"lead bytes that lead nothing", "\xF8\xFF", {E, E}, false},
      {"lone continuation",
       "\x80"
       "a",
       {E, 'a'},
       false},
      {"truncated at the end", "a\xE2\x82", {'a', E, E}, false},
      {"broken by ascii",
       "\xE2"
       "a\xAC",
       {E, 'a', E},
       false},
  };
  for (const Case& c : cases) {
    bool invalid = false;
    EXPECT_EQ(Decode(c.text, &invalid), c.runes) << c.name;
    EXPECT_EQ(invalid, !c.valid) << c.name;
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.name;
    EXPECT_EQ(RuneCount(c.text), c.runes.size()) << c.name;
  }
}

TEST(UTF8, EncodeRoundTripsAtTheLengthBoundaries) {
  // Each pair straddles a change of length, such as 0x7F in one byte and 0x80 in two.
  for (char32_t r : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    AppendRune(&text, r);
    std::size_t pos = 0;
    bool invalid = false;
    EXPECT_EQ(DecodeRune(text, &pos, &invalid), r);
    EXPECT_FALSE(invalid) << static_cast<uint32_t>(r);
    EXPECT_EQ(pos, text.size()) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace qv
