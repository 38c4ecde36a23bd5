#include "04_sql/sqlutil/document.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::sqlutil
