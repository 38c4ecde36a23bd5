#include "01_vocab/stringutil/ascii.h"

#include <gtest/gtest.h>

namespace qv::stringutil {
namespace {

// The neighbours of every range, and bytes above 0x7f, which are no ASCII
// class whatever a locale says.
TEST(ASCIITest, ClassesStopAtTheirRanges) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool digit = i >= '0' && i <= '9';
    const bool alpha = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    const bool hex = digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
    SCOPED_TRACE(i);
    EXPECT_EQ(IsASCIIDigit(c), digit);
    EXPECT_EQ(IsASCIIAlpha(c), alpha);
    EXPECT_EQ(IsASCIIAlnum(c), digit || alpha);
    EXPECT_EQ(IsASCIIHexDigit(c), hex);
    EXPECT_EQ(HexDigitValue(c) >= 0, hex);
    EXPECT_EQ(IsASCIISpace(c), i == ' ' || (i >= '\t' && i <= '\r'));
    EXPECT_EQ(IsHTTPSpace(c), i == ' ' || i == '\t');
    EXPECT_EQ(ASCIILower(c), i >= 'A' && i <= 'Z' ? static_cast<char>(i + 32) : c);
    EXPECT_EQ(ASCIIUpper(c), i >= 'a' && i <= 'z' ? static_cast<char>(i - 32) : c);
  }
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
}

TEST(ASCIITest, TrimAndFold) {
  EXPECT_EQ(TrimASCIISpace(" \t\n\v\f\rBTC \r\n"), "BTC");
  EXPECT_EQ(TrimASCIISpace(" \t "), "");
  EXPECT_EQ(TrimASCIISpace("a b"), "a b");
  // A no-break space (U+00A0) is no ASCII white space.
  EXPECT_EQ(TrimASCIISpace("\xc2\xa0x"), "\xc2\xa0x");
  EXPECT_EQ(TrimHTTPSpace(" \tvalue\t "), "value");
  EXPECT_EQ(TrimHTTPSpace("\r\nvalue\n"), "\r\nvalue\n");

  EXPECT_EQ(ToASCIILower("MiXeD-Ä1"), "mixed-Ä1");
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa4", "\xc3\x84"));  // ä and Ä: not ASCII
}

}  // namespace
}  // namespace qv::stringutil
