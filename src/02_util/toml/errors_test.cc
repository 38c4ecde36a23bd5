/*
 * Checks the positions, messages and displays of decode errors, and the entries that strict mode
 * collects. The decode tests run a whole Unmarshal on a faulty document and compare the display
 * byte by byte. The strict tests drive the parser and the strict state by hand, entering a node
 * before reporting it as missing.
 */
#include "02_util/toml/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "02_util/toml/decoder.h"
#include "02_util/toml/parser.h"

namespace qv::toml {
namespace {

// The positioned error of decoding doc, which must fail in the document.
DecodeError DecodeFailure(const std::string& doc) {
  Value v;
  Error err = Unmarshal(doc, &v);
  const auto* de = err.As<DecodeError>();
  EXPECT_NE(de, nullptr) << doc << ": " << err.Text();
  // EXPECT_NE does not end the function, so a missing error must not be dereferenced. The empty
  // error returned then makes the caller's comparisons fail without a crash.
  return de != nullptr ? *de : DecodeError("", 0, 0, {}, "");
}

TEST(DecodeError, DisplayWithContext) {
  std::string doc = "a = 1\nb = 2\nc = 3\nd = 4\ne.! = 1\nf = 6\ng = 7\nh = 8\ni = 9\nj = 10\n";
  DecodeError e = DecodeFailure(doc);
  EXPECT_EQ(e.Position(), std::make_pair(5, 3));
  EXPECT_EQ(e.Text(), "toml: invalid character at start of key: !");
  EXPECT_TRUE(e.Key().empty());
  EXPECT_EQ(e.String(),
            "2| b = 2\n"
            "3| c = 3\n"
            "4| d = 4\n"
            "5| e.! = 1\n"
            " |   ~ invalid character at start of key: !\n"
            "6| f = 6\n"
            "7| g = 7\n"
            "8| h = 8");
}

TEST(DecodeError, DisplayEdges) {
  struct Case {
    std::string doc;
    int line, column;
    std::string human;
  };
  // Nine full lines and a tenth, "j = ", without a line feed. The fault lies after its four bytes,
  // at column 5, and line number 10 makes the gutter two characters wide.
  std::string ten_lines;
  for (int i = 0; i < 9; i++) ten_lines.append("a").append(std::to_string(i)).append(" = 1\n");
  ten_lines += "j = ";
  const Case cases[] = {
      // At the very start: no before-lines, the marker follows "| " directly.
      {"!", 1, 1, "1| !\n | ~ invalid character at start of key: !"},
      // Empty highlight at the end, the last line without line feed.
      {ten_lines, 10, 5,
       " 7| a6 = 1\n 8| a7 = 1\n 9| a8 = 1\n10| j = \n  |      expected value, not eof"},
      // An empty first line is not listed.
      {"\n!", 2, 1, "2| !\n | ~ invalid character at start of key: !"},
      // Empty context lines have no blank after the bar.
      {"a = 1\n\n!\n\nb", 3, 1,
       "1| a = 1\n2|\n3| !\n | ~ invalid character at start of key: !\n4|\n5| b"},
      // Columns and marker blanks count bytes.
      {"a = '\xC3\xA9' !", 1, 10,
       "1| a = '\xC3\xA9' !\n |          ~ expected newline but got U+0021 '!'"},
      // A highlight running to the end is written unchanged.
      {"a = 1\rb", 1, 6, "1| a = 1\rb\n |      ~~ windows new line should be \\r\\n"},
  };
  for (const auto& c : cases) {
    DecodeError e = DecodeFailure(c.doc);
    EXPECT_EQ(e.Position(), std::make_pair(c.line, c.column)) << c.doc;
    EXPECT_EQ(e.String(), c.human) << c.doc;
  }
}

TEST(DecodeError, LiteralAndDecoderFaultsArePositioned) {
  DecodeError e = DecodeFailure("[t]\nx = 1\ny = 2023-13-01\n");
  EXPECT_EQ(e.Position(), std::make_pair(3, 5));
  EXPECT_EQ(e.Text(), "toml: impossible date");
  e = DecodeFailure("t = 07:32:00Z\n");
  EXPECT_EQ(e.Text(), "toml: extra characters at the end of a local time");
  // Four bytes of "t = " and eight of the time come first, so the stray Z is at column 13.
  EXPECT_EQ(e.Position(), std::make_pair(1, 13));
  // The first line, with its fraction and comment, must decode; the error comes from the second,
  // whose offset is a lone "+".
  e = DecodeFailure("t = 1979-05-27T07:32:00.5 # x\nu = 1979-05-27 07:32:00+\n");
  EXPECT_EQ(e.Text(), "toml: invalid date-time timezone");
}

TEST(StrictMode, CollectsAndReports) {
  std::string doc = "[missing]\nx.y = 1\n";
  parser p;
  p.Reset(doc);
  strict s;
  s.Enabled = true;
  s.Reset(doc);
  ASSERT_TRUE(p.NextExpression());
  s.EnterTable(p.Expression());
  s.MissingTable(p.Expression());
  ASSERT_TRUE(p.NextExpression());
  s.EnterKeyValue(p.Expression());
  s.MissingField(p.Expression());
  s.ExitKeyValue(p.Expression());
  Error err = s.Error(doc);
  const auto* sm = err.As<StrictMissingError>();
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(err.Text(), "strict mode: fields in the document are missing in the target struct");
  ASSERT_EQ(sm->Errors.size(), 2u);
  // The entry keeps the full path, table and dotted key, although ExitKeyValue has run since.
  EXPECT_EQ(sm->Errors[1].Key(), (Key{"missing", "x", "y"}));
  EXPECT_EQ(sm->Errors[1].Position(), std::make_pair(2, 1));
  // The first marker covers the seven bytes of "missing" without the brackets, the second the
  // three bytes of "x.y" with the dot.
  EXPECT_EQ(sm->String(),
            "1| [missing]\n |  ~~~~~~~ missing table\n2| x.y = 1\n"
            "---\n"
            "1| [missing]\n2| x.y = 1\n | ~~~ missing field");

  // A disabled strict records nothing, so it has no error to give even after a reported miss.
  strict off;
  off.Reset(doc);
  off.MissingTable(p.Expression());
  EXPECT_FALSE(off.Error(doc));
}

TEST(StrictMode, KeyLocationUsesRawTextForEscapedParts) {
  // The escape stands for "c", so the parsed part "bc" is not a stretch of the document. The
  // location has to show the raw token with its quotes and escape.
  std::string doc = "a.\"b\\u0063\" = 1";
  parser p;
  p.Reset(doc);
  ASSERT_TRUE(p.NextExpression());
  EXPECT_EQ(keyLocation(p.Expression(), doc), "a.\"b\\u0063\"");
}

}  // namespace
}  // namespace qv::toml
