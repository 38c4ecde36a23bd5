#include "04_sql/sqlutil/document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qv::sqlutil {
namespace {

const Error kNotABlob = NewError("not a blob");

// Stored text is checked once, when it is read; text given to the document
// is checked when its value is asked for; either way bad JSON never
// passes as a value.
TEST(RawDocumentTest, TextIsCheckedBeforeItIsUsed) {
  RawDocument read(kNotABlob);
  ASSERT_FALSE(read.Scan(Value::Kind::kBlob, R"({"a": [1, 2.50, "x"]})"));
  auto v = read.Value();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, R"({"a": [1, 2.50, "x"]})");  // the bytes as stored

  struct Case {
    const char* name;
    Value::Kind kind;
    std::string bytes;
  };
  const Case bad[] = {
      {"text column", Value::Kind::kText, "{}"},
      {"not JSON", Value::Kind::kBlob, "{\"a\":"},
      {"two values", Value::Kind::kBlob, "{} {}"},
      {"too deep", Value::Kind::kBlob, std::string(10000, '[') + std::string(10000, ']')},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    RawDocument scanned(kNotABlob);
    EXPECT_TRUE(scanned.Scan(c.kind, c.bytes));
    if (c.kind != Value::Kind::kBlob) continue;
    RawDocument given(kNotABlob, c.bytes);
    EXPECT_FALSE(given.Value());
  }
  EXPECT_EQ(RawDocument(kNotABlob).Scan(Value::Kind::kText, "{}"), kNotABlob);
  EXPECT_EQ(RawDocument(kNotABlob, "[[[[").Value().error().Text().empty(), false);
}

// The compact form takes a faster check than the parser's: both must give
// the parser's verdict on every text, compact or not.
TEST(CheckJSONTest, VerdictIsTheParsersForEveryText) {
  const std::string texts[] = {
      R"({"a":[1,-2,1.5,"x",true,false,null,{}],"b":{"c":[]}})",
      R"({"a": 1})",
      R"({"a":1,"a":2})",
      R"([1.0,1e5,1E+5,-0,01])",
      R"([18446744073709551616,-9223372036854775809])",
      R"(["\u0041","\ud83d\ude00","\ud800","\/"])",
      "[\"\\u0001\",\"\\u001f\"]",
      "[\"\x01\"]",
      "[\"\xC3\xA9\",\"\xF0\x9F\x98\x80\"]",
      "[\"\xC3\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xFF\"]",
      R"({"a":})",
      R"([1,])",
      R"({"a":1}x)",
      R"({"a":1} )",
      R"( {"a":1})",
      R"({} {})",
      R"("text")",
      "12",
      "-",
      "tru",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(!CheckJSON(text), nlohmann::json::accept(text));
  }
}

TEST(RawDocumentTest, CheckedTextOnlyOnceRead) {
  RawDocument given(kNotABlob, "{}");
  EXPECT_EQ(given.CheckedText(), nullptr);
  RawDocument read(kNotABlob);
  ASSERT_FALSE(read.Scan(Value::Kind::kBlob, R"({"a":1})"));
  ASSERT_NE(read.CheckedText(), nullptr);
  EXPECT_EQ(*read.CheckedText(), R"({"a":1})");
}

}  // namespace
}  // namespace qv::sqlutil
