/*
 * Checks context strings from text to result: filling from a Context, which texts count as
 * placeholders, the JSON form and the validation rule. The tests share no state, as each builds
 * its own strings. The Fill table runs against a single lookup, so its expected texts depend on
 * the three values stored before it.
 */
#include "07_strategy/strategy/stratutil/context_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/validation/validation.h"
#include "07_strategy/strategy/stratutil/context_data.h"

namespace qv::stratutil {
namespace {

TEST(ContextStringTest, Fill) {
  Context ctx = AddToContext(Context::Background(), "symbol", std::string("BTC_USDT"));
  ctx = AddToContext(ctx, "tools.t1.permit", false);
  // The trailing zero is deliberate: the cases below expect 71.2, so they also pin the text form
  // of a decimal.
  ctx = AddToContext(ctx, "tools.rsi.value", Decimal::MustParse("71.20"));
  // Captures ctx by reference, so ctx must stay alive and hold its final value while the lookup is
  // in use.
  ContextLookup lookup = [&ctx](std::string_view path) { return FromContext(ctx, path); };

  struct Case {
    const char* text;
    std::string want;
  };
  // In "{{{symbol}}}" the placeholder starts at the second brace and the outer pair stays text. An
  // empty path, as in "{{}}", yields the whole context as JSON, with the decimal as a text.
  for (const Case& c : std::vector<Case>{
           {"Price {{symbol}} at {{tools.t1.value:n/a}}", "Price BTC_USDT at n/a"},
           {"{{tools.t1.permit}}", "false"},
           {"{{tools.t2.permit}}", ""},
           {"rsi {{tools.rsi.value:0}}", "rsi 71.2"},
           {"up 5% now: {{tools.rsi.value}} %s %d", "up 5% now: 71.2 %s %d"},
           {"{{a:b:c}} and {{a:{x}}}", "{{a:b:c}} and {{a:{x}}}"},  // no placeholder
           {"{{symbol:}}", "{{symbol:}}"},                          // an empty default
           {"{{{symbol}}}", "{BTC_USDT}"},
           {"{{ symbol }}", "{{ symbol }}"},
           {"{{symbol}}{{symbol}}", "BTC_USDTBTC_USDT"},
           {"{{x:a b, c!}}", "a b, c!"},
           {"", ""},
           {"{{", "{{"},
           {"{{}}",
            R"({"symbol":"BTC_USDT","tools":{"rsi":{"value":"71.2"},"t1":{"permit":false}}})"},
       }) {
    EXPECT_EQ(NewContextString(c.text).Fill(lookup), c.want) << c.text;
  }

  // Without context data every placeholder takes its default.
  EXPECT_EQ(NewContextString("{{symbol:BTC}}-{{x}}").Fill(LookupNothing), "BTC-");
}

TEST(ContextStringTest, Parsing) {
  ContextString s = NewContextString("a {{tools.t-1_x.value:n/a}} b {{symbol}} {{:d}}");
  using P = ContextString::Placeholder;
  // A placeholder without a default has an empty fallback, and "{{:d}}" has an empty path but
  // still counts.
  EXPECT_EQ(s.Data(), (std::vector<P>{{"tools.t-1_x.value", "n/a"}, {"symbol", ""}, {"", "d"}}));
  EXPECT_EQ(s.Raw(), "a {{tools.t-1_x.value:n/a}} b {{symbol}} {{:d}}");
  EXPECT_FALSE(s.IsZero());
  EXPECT_TRUE(NewContextString("").IsZero());
}

TEST(ContextStringTest, JSON) {
  const std::string raw = "Price {{symbol}} at {{tools.t1.value:n/a}}";
  auto s = ContextStringFromJSON(nlohmann::json(raw));
  ASSERT_TRUE(s.has_value());
  nlohmann::ordered_json out;
  to_json(out, *s);
  // Compares the dumped texts, since out is an ordered_json and the expected value a plain json.
  EXPECT_EQ(out.dump(), nlohmann::json(raw).dump());

  EXPECT_TRUE(ContextStringFromJSON(nlohmann::json(nullptr))->IsZero());
  for (const char* bad : {"5", "true", "[\"x\"]", "{}"}) {
    auto got = ContextStringFromJSON(nlohmann::json::parse(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), "invalid context string") << bad;
  }
}

TEST(ContextStringTest, Validation) {
  // An Error converts to true when set, so false here means the rule passed.
  EXPECT_FALSE(validation::Validate(NewContextString("x"), ContextStringValidation));
  EXPECT_EQ(validation::Validate(NewContextString(""), ContextStringValidation),
            ErrEmptyContextString);
  // The text is not empty, so only its type can be refused: a std::string does not stand in for a
  // ContextString.
  EXPECT_EQ(validation::Validate(std::string("x"), ContextStringValidation),
            ErrInvalidContextStringType);
  // The first entry passes and is not reported; the "1" in the message is the zero-based index of
  // the second.
  std::vector<ContextString> payload = {NewContextString("a"), NewContextString("")};
  EXPECT_EQ(validation::Validate(payload, validation::Each(ContextStringValidation)).Text(),
            "1: empty context string.");
}

}  // namespace
}  // namespace qv::stratutil
