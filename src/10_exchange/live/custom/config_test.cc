/*
 * Reads custom exchange configurations from JSON, validates them and writes them back, without
 * contacting a server. Reading and validating are separate steps: a member of the wrong JSON type
 * fails in ConfigFromJSON, while a missing or badly formed address is read without complaint and
 * refused only by Validate. Written JSON and field errors are compared as exact text, so the order
 * of members counts.
 */
#include "10_exchange/live/custom/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "02_util/validation/errors.h"

namespace qv::custom {
namespace {

using Json = nlohmann::json;

TEST(CustomConfigTest, ReadsValidatesAndWritesBack) {
  Result<Config> c = ConfigFromJSON(Json::parse(R"({"url":{"http":"http://127.0.0.1:9000"},
      "type":"custom","extra":1})"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // An Error is true when it holds a failure, so EXPECT_FALSE means that validation passed.
  EXPECT_FALSE(c->Validate());
  EXPECT_EQ(c->Type(), "custom");
  // The unknown "extra" is gone, and the unset stream address, key and secret are left out instead
  // of being written as empty strings.
  EXPECT_EQ(*c->MarshalJSON(), R"({"url":{"http":"http://127.0.0.1:9000"},"type":"custom"})");

  Result<Config> full = ConfigFromJSON(Json::parse(
      R"({"url":{"http":"https://x.example/api","ws":"wss://x.example/ws"},"key":"k","secret":"s"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full->MarshalJSON(),
            R"({"url":{"http":"https://x.example/api","ws":"wss://x.example/ws"},)"
            R"("key":"k","secret":"s","type":"custom"})");
}

TEST(CustomConfigTest, FieldErrorsComeUnderUrl) {
  struct Case {
    const char* json;
    const char* errors;  // the validation errors' JSON form
  };
  // Both addresses are checked even when the first fails: {"ws":"::"} gives an error for the blank
  // "http" and one for "ws" in the same object.
  const Case cases[] = {
      {R"({})", R"({"url":{"http":"cannot be blank"}})"},
      {R"({"url":{"http":"not a uri"}})", R"({"url":{"http":"must be a valid request URI"}})"},
      {R"({"url":{"http":"http://h","ws":"no uri"}})",
       R"({"url":{"ws":"must be a valid request URI"}})"},
      {R"({"url":{"ws":"::"}})",
       R"({"url":{"http":"cannot be blank","ws":"must be a valid request URI"}})"},
      // Only the schemes the connectors speak.
      {R"({"url":{"http":"file:///etc/passwd"}})",
       R"({"url":{"http":"must be an http or https address"}})"},
      {R"({"url":{"http":"gopher://127.0.0.1:70/_x"}})",
       R"({"url":{"http":"must be an http or https address"}})"},
      {R"({"url":{"http":"ftp://h/x","ws":"dict://h:2628/d"}})",
       R"({"url":{"http":"must be an http or https address","ws":"must be a ws or wss address"}})"},
      {R"({"url":{"http":"ws://h/x","ws":"https://h/ws"}})",
       R"({"url":{"http":"must be an http or https address","ws":"must be a ws or wss address"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Config> config = ConfigFromJSON(Json::parse(c.json));
    ASSERT_TRUE(config.has_value());
    Error err = config->Validate();
    const auto* errors = err.As<validation::Errors>();
    ASSERT_NE(errors, nullptr) << err.Text();
    EXPECT_EQ(errors->MarshalJSON(), c.errors);
  }
  // The scheme is matched without regard to case, and an address may name a port.
  for (const char* good :
       {R"({"url":{"http":"HTTPS://h/api","ws":"WSS://h/ws"}})",
        R"({"url":{"http":"http://127.0.0.1:9000","ws":"ws://127.0.0.1:9001"}})"}) {
    Result<Config> config = ConfigFromJSON(Json::parse(good));
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->Validate()) << good;
  }
}

TEST(CustomConfigTest, MembersOfTheWrongKindAreRefused) {
  for (const char* bad : {R"({"url":"http://h"})", R"({"url":{"http":5}})", R"({"key":1})",
                          R"({"secret":false})", R"([])"}) {
    Result<Config> c = ConfigFromJSON(Json::parse(bad));
    ASSERT_FALSE(c.has_value()) << bad;
    // rfind with position 0 matches only at the start of the text, so this tests for the prefix
    // "invalid " and leaves the member's name open.
    EXPECT_EQ(c.error().Text().rfind("invalid ", 0), 0u) << c.error().Text();
  }
}

}  // namespace
}  // namespace qv::custom
