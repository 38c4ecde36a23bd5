/*
 * Runs whole documents through the parser and compares either the printed trees or the error it
 * stops at. Most tests go through ParseAll, which hands back one string per expression and sets
 * err, and FailureOf then reduces that error to a message, an offset and a length within the
 * document. The tests on raw ranges and on oversized documents call Reset, NextExpression and
 * Error themselves, because they check pointers, repeated calls or a document that is never read.
 */
#include "02_util/toml/parser.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "02_util/toml/test_helpers.h"

namespace qv::toml {
namespace {

using testing::Failure;
using testing::FailureOf;
using testing::ParseAll;

// The expected strings fix the child order of a KeyValue: the value comes first, then the key
// parts from left to right. Quoted text is the node's data, so a string shows without its quotes,
// and arrays and inline tables show only their children.
TEST(Parser, Trees) {
  struct Case {
    std::string doc;
    std::vector<std::string> trees;
  };
  const Case cases[] = {
      {"", {}},
      {"\n  \t\n# only a comment\n\r\n", {}},
      {"a = 1", {"KeyValue(Integer\"1\" Key\"a\")"}},
      {"a = 1\r\nb = 2", {"KeyValue(Integer\"1\" Key\"a\")", "KeyValue(Integer\"2\" Key\"b\")"}},
      {"a.\"b.c\" . 'd' = \"s\" # trailing\n",
       {"KeyValue(String\"s\" Key\"a\" Key\"b.c\" Key\"d\")"}},
      {"[ a . b ]\n[[ a ]]", {"Table(Key\"a\" Key\"b\")", "ArrayTable(Key\"a\")"}},
      {"t = true\nf = false\ni = inf\nn = -nan\nx = 0x1_F",
       {"KeyValue(Bool\"true\" Key\"t\")", "KeyValue(Bool\"false\" Key\"f\")",
        "KeyValue(Float\"inf\" Key\"i\")", "KeyValue(Float\"-nan\" Key\"n\")",
        "KeyValue(Integer\"0x1_F\" Key\"x\")"}},
      {"d = 1979-05-27\nt = 07:32:00\nl = 1979-05-27T07:32:00\ns = 1979-05-27 07:32:00\n"
       "z = 1979-05-27T07:32:00Z\no = 1979-05-27T00:32:00-07:00\nn = 12345\nf = 1e5",
       {"KeyValue(LocalDate\"1979-05-27\" Key\"d\")", "KeyValue(LocalTime\"07:32:00\" Key\"t\")",
        "KeyValue(LocalDateTime\"1979-05-27T07:32:00\" Key\"l\")",
        "KeyValue(LocalDateTime\"1979-05-27 07:32:00\" Key\"s\")",
        "KeyValue(DateTime\"1979-05-27T07:32:00Z\" Key\"z\")",
        "KeyValue(DateTime\"1979-05-27T00:32:00-07:00\" Key\"o\")",
        "KeyValue(Integer\"12345\" Key\"n\")", "KeyValue(Float\"1e5\" Key\"f\")"}},
      {"a = [1, 2,]", {"KeyValue(Array(Integer\"1\" Integer\"2\") Key\"a\")"}},
      {"a = [\n  1, # one\n  [\"x\", {}],\n  # gap\n]",
       {"KeyValue(Array(Integer\"1\" Array(String\"x\" InlineTable)) Key\"a\")"}},
      {"a = {}", {"KeyValue(InlineTable Key\"a\")"}},
      {"p = { x = 1, y.z = 'w' }",
       {"KeyValue(InlineTable(KeyValue(Integer\"1\" Key\"x\") KeyValue(String\"w\" Key\"y\" "
        "Key\"z\")) Key\"p\")"}},
      {"a = 00", {"KeyValue(Integer\"00\" Key\"a\")"}},
  };
  for (const auto& c : cases) {
    Error err;
    std::vector<std::string> got = ParseAll(c.doc, &err, /*track=*/false);
    EXPECT_FALSE(err) << c.doc << ": " << err.Text();
    EXPECT_EQ(got, c.trees) << c.doc;
  }
}

TEST(Parser, RawRangesAndEscapedData) {
  // The key is written with an escape and the value without one, which covers both ways a node can
  // get its data. The v of the value stands at byte 13.
  std::string doc = "\"k\\u0041\" = 'v'";
  parser p;
  p.Reset(doc);
  ASSERT_TRUE(p.NextExpression());
  const Node* kv = p.Expression();
  Iterator key = kv->Key();
  ASSERT_TRUE(key.Next());
  EXPECT_EQ(key.Node()->data, "kA");
  EXPECT_EQ(p.Raw(key.Node()->raw), "\"k\\u0041\"");
  EXPECT_TRUE(key.IsLast());
  EXPECT_EQ(p.Raw(kv->Value()->raw), "'v'");
  // Comparing addresses rather than text proves that a string without escapes is a view into the
  // document and not a copy.
  EXPECT_EQ(kv->Value()->data.data(), doc.data() + 13);
  EXPECT_FALSE(p.NextExpression());
  EXPECT_FALSE(p.Error());
  // Asking again after the end must keep returning false, so a caller may call once too often.
  EXPECT_FALSE(p.NextExpression());
}

TEST(Parser, Failures) {
  struct Case {
    std::string doc;
    Failure want;
  };
  // Each failure is a message, a byte offset and a highlight length. Length 0 means the document
  // ended where something was still expected, as in "[a" with offset 2. Some highlights run to the
  // end of the document: "a = x\nb = 1" is 11 bytes long and fails at 4 with length 7.
  const Case cases[] = {
      {"a = 1 b = 2", {"expected newline but got U+0062 'b'", 6, 1}},
      {"a = 1\rb = 2", {"windows new line should be \\r\\n", 5, 6}},
      {"a = 1\r", {"windows new line expected", 5, 1}},
      {"a = x", {"incomplete number", 4, 1}},
      {"a = x\nb = 1", {"incomplete number", 4, 7}},
      {"a = 012", {"expected newline but got U+0031 '1'", 5, 1}},
      {"a = 00\n", {"expected newline but got U+0030 '0'", 5, 1}},
      {"[[a] ]", {"expected character ]", 4, 1}},
      {"[a", {"expected character ] but the document ended here", 2, 0}},
      {"a = [,1]", {"array cannot start with comma", 5, 1}},
      {"a = [1 2]", {"array elements must be separated by commas", 7, 1}},
      {"a = [1,", {"expected value, not eof", 7, 0}},
      {"a = [1, ", {"expected value, not eof", 8, 0}},
      {"a = [ # open", {"array is incomplete", 4, 1}},
      {"a = [1\n", {"expected character ] but the document ended here", 7, 0}},
      {"a = {b = 1,}", {"invalid character at start of key: }", 11, 1}},
      {"a = {b = 1\n}", {"expected character ,", 10, 1}},
      {"a = {", {"expected character } but the document ended here", 5, 0}},
      {"a = { ", {"inline table is incomplete", 5, 1}},
      {"\"\"\" = 1", {"expected character =", 2, 1}},
      {"\xEF\xBB\xBF"
       "a = 1",
       {"invalid character at start of key: \xC3\xAF", 0, 1}},
      {"a", {"expected = after a key, but the document ends there", 1, 0}},
      {"a = ", {"expected value, not eof", 4, 0}},
      {"a. = 1", {"invalid character at start of key: =", 3, 1}},
      {"a.", {"expected key but found none", 2, 0}},
      {"a = tru", {"expected 'true'", 4, 3}},
      {"a = fals", {"expected 'false'", 4, 4}},
      {"a = in", {"expected 'inf'", 4, 2}},
      {"a = nam", {"expected 'nan'", 4, 3}},
      {"a = 1i", {"unexpected character 'i' while scanning for a number", 5, 1}},
      {"a = 1n", {"unexpected character 'n' while scanning for a number", 5, 1}},
      {"a = 1 # \x01", {"invalid character in comment", 8, 1}},
      {"a = 1\nb = \"x", {"basic string not terminated by \"", 12, 0}},
  };
  for (const auto& c : cases) {
    Error err;
    ParseAll(c.doc, &err, /*track=*/false);
    EXPECT_EQ(FailureOf(err, c.doc), c.want) << c.doc;
  }
}

TEST(Parser, ExpressionsBeforeAnErrorStayDelivered) {
  Error err;
  // The third expression has no valid value, yet the two before it must still be returned along
  // with the error.
  auto got = ParseAll("a = 1\nb = 2\nc = ?", &err, false);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(err);
  // A prefix without digits is cut to the prefix; the rest fails next.
  std::string doc = "a = 0xZZ";
  // The first pass reads 0x as an Integer and delivers it; the Z at offset 6 then fails as a
  // missing newline.
  got = ParseAll(doc, &err, false);
  EXPECT_EQ(got, std::vector<std::string>{"KeyValue(Integer\"0x\" Key\"a\")"});
  EXPECT_EQ(FailureOf(err, doc), (Failure{"expected newline but got U+005A 'Z'", 6, 1}));
}

TEST(Parser, NestingIsBounded) {
  // Builds "a = [[1]]" or "a = {b = {b = 1}}" for two levels. An array level costs one level of
  // nesting, a table level two, since its key b counts as well.
  auto nested = [](int levels, bool tables) {
    std::string doc("a = ");
    for (int i = 0; i < levels; i++) doc += tables ? "{b = " : "[";
    doc += "1";
    for (int i = 0; i < levels; i++) doc += tables ? "}" : "]";
    return doc;
  };
  Error err;
  // The key itself is one level.
  ParseAll(nested(kMaxNestingDepth - 1, false), &err, false);
  EXPECT_FALSE(err) << err.Text();
  // The outer key plus 99 tables with one key each makes 1 + 2 * 99 = 199 levels, just within the
  // limit of 200.
  ParseAll(nested(kMaxNestingDepth / 2 - 1, true), &err, false);
  EXPECT_FALSE(err) << err.Text();

  const std::string msg = "document nests deeper than 200 levels of arrays, inline tables and keys";
  for (bool tables : {false, true}) {
    // Far more levels than the limit, so the test also shows that the parser stops early instead
    // of recursing through them all.
    std::string doc = nested(200000, tables);
    ParseAll(doc, &err, false);
    EXPECT_EQ(FailureOf(err, doc).message, msg);
  }
  std::string dotted = "a";
  for (int i = 0; i < 100000; i++) dotted += ".a";
  std::string doc("[");
  doc.append(dotted).append("]");
  ParseAll(doc, &err, false);
  // Part number k of the header starts at offset 2k - 1, so the first part beyond the limit, the
  // 201st, is at 401.
  EXPECT_EQ(FailureOf(err, doc), (Failure{msg, 401, 1}));
  // A key-value nests below the keys of the header before it.
  std::string header("[a");
  // The header ends up with 198 key parts. Below it, b and one array reach exactly 200 levels, and
  // a second array is the 201st, reported at its own bracket 5 bytes into the line.
  for (int i = 1; i < kMaxNestingDepth - 2; i++) header += ".a";
  header += "]\n";
  ParseAll(header + "b = [1]", &err, false);
  EXPECT_FALSE(err) << err.Text();
  doc = header + "b = [[1]]";
  ParseAll(doc, &err, false);
  EXPECT_EQ(FailureOf(err, doc), (Failure{msg, static_cast<long>(header.size()) + 5, 1}));
  // A new header replaces the depth of the previous one: here only 1 + 1 + 3 = 5 levels count.
  ParseAll(header + "[b]\nc = [[[1]]]", &err, false);
  EXPECT_FALSE(err) << err.Text();
  // Siblings do not add up.
  std::string wide = "a = [";
  // Every element closes its levels before the next one opens, so 10000 siblings never get deeper
  // than the five levels of a, the array, the inline table, x and y.
  for (int i = 0; i < 5000; i++) wide += "[1], {x.y = 2}, ";
  wide += "]";
  ParseAll(wide, &err, false);
  EXPECT_FALSE(err) << err.Text();
}

TEST(Parser, RefusesDocumentsBeyondTheOffsetRange) {
  // Reserved address space only: the parser refuses on the size alone.
  size_t size = kMaxDocumentSize + 1;
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve address space for a 2 GiB document";
  parser p;
  // Reset returns nothing, so the refusal first shows in NextExpression and Error.
  p.Reset(std::string_view(static_cast<const char*>(mem), size));
  EXPECT_FALSE(p.NextExpression());
  EXPECT_EQ(p.Error().Text(),
            "toml: document of 2147483648 bytes is too large (at most 2147483647 bytes)");
  // The parser still holds a view into this mapping and must not be used for parsing after it is
  // gone.
  munmap(mem, size);
}

}  // namespace
}  // namespace qv::toml
