/*
 * Tests the rules and the validation entry points with gtest, mostly by comparing the text of the
 * resulting error, where an empty text means a pass. Small types at the top fail with fixed texts,
 * which show whether own validation, a context form or a rule gave the result. One table runs
 * single rules directly. Later tests go through Validate, ValidateWithContext and ValidateStruct,
 * where rules, elements and nested records combine. The record types near the end contain one
 * another, and their declared keys decide the keys in the expected texts and JSON.
 */
#include "02_util/validation/validation.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/time.h"

namespace qv::validation {
namespace {

// The underlying int matters to the In rows: In(2) must reject kClose although its number is 2,
// because the types differ.
enum class CandleField : int { kOpen = 1, kClose = 2 };

// A record that is never empty and compares by value.
struct Price {
  int64_t units = 0;
  // Messages show a Price through this text, so Price{4} as a parameter renders as 4.00.
  std::string String() const { return std::to_string(units) + ".00"; }
  friend bool operator==(const Price&, const Price&) = default;
};

// A value that validates itself.
struct Check {
  bool ok = true;
  qv::Error Validate() const { return ok ? qv::Error() : NewError("bad check"); }
};

// Offers both forms with different errors, so the text tells which one ran. The context form
// passes only when kKey holds 7.
struct CtxCheck {
  static inline const ContextKey<int> kKey;
  qv::Error Validate() const { return NewError("without context"); }
  qv::Error ValidateWithContext(const Context& ctx) const {
    const int* v = ctx.Value(kKey);
    // The lookup gives null when the key is absent, so the pointer is tested before it is read.
    return v != nullptr && *v == 7 ? qv::Error() : NewError("wrong context");
  }
};

// Has no plain Validate, so validation without a context must leave it alone, and validation with
// one must fail.
struct CtxOnly {
  qv::Error ValidateWithContext(const Context&) const { return NewError("wrong context"); }
};

// Polymorphic values behind holders validate through their virtual Validate.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual qv::Error Validate() const = 0;
};
class BrokenTool final : public Tool {
 public:
  qv::Error Validate() const override { return NewError("broken tool"); }
};

// A rule type of the caller's own, accepting only durations.
struct DurationsOnly {
  qv::Error Validate(const Value& v) const {
    return v.IsType<Duration>() ? qv::Error() : NewError("not a duration");
  }
  // Reports the context only when kKey is set in it and otherwise falls back to the plain check,
  // so the text shows whether the caller's context arrived.
  qv::Error ValidateWithContext(const Context& ctx, const Value& v) const {
    return ctx.Value(CtxCheck::kKey) ? NewError("context seen") : Validate(v);
  }
};

// Says no to every comparison. With it Max(5) rejects 3, which proves that the rule asks the given
// comparator and not the built-in order.
bool Never(CmpOperator, const Value&, const Value&) { return false; }

// One row of the rule table. The code is compared only when it is given, so an empty code means
// unchecked and not that the error has none.
struct Case {
  const char* name;
  Rule rule;
  Value value;
  std::string want;  // "" passes
  std::string code = {};
};

// Maps no error to the empty text, which lets one comparison cover both passing and failing rows.
std::string TextOf(const qv::Error& e) { return e ? e.Text() : std::string(); }

// Each row runs one rule on one value. Emptiness decides many rows: Min(1) lets 0 through as
// empty, so the failing row needs a nonzero number such as -1. Number kinds are not mixed either:
// an unsigned bound refuses a signed value, and a float bound refuses an int, with a conversion
// error instead of a comparison.
TEST(RulesTest, Table) {
  static const std::string kEmpty;
  static const std::string kA = "a";
  static const std::string kAb = "ab";
  static const std::string kAbcd = "abcd";
  // Length counts the four bytes and fails a limit of 2, while RuneLength counts two characters
  // and passes the same limit.
  static const std::string kUmlauts = "\xC3\xA4\xC3\xB6";  // two characters, four bytes
  static const std::vector<int> kNoInts;
  static const std::vector<int> kOneInt = {1};
  static const std::vector<uint8_t> kBytes = {'a', 'b', 'c'};
  // A typed null pointer, which the rules must treat like the untyped null Value().
  static const int* const kNullInt = nullptr;
  static const int kSeven = 7;
  // Zero units, yet Required accepts it, unlike the number 0, the zero time and the zero duration.
  static const Price kPrice{0};
  static const Time kZeroTime;
  // 2000 seconds are 33 minutes and 20 seconds, which gives the 00:33:20Z in the expected message.
  static const Time kLater = Time::FromUnix(2000);
  static const Time kEarlier = Time::FromUnix(1000);
  static const Price kThree{3};
  // Matches the text "ab" and the bytes a, b, c. The umlaut text starts with the byte C3 and so
  // fails.
  static const re2::RE2 kStartsWithA("^a");

  const std::vector<Case> cases = {
      {"required null", Required, Value(), "cannot be blank", "validation_required"},
      {"required empty text", Required, ToValue(kEmpty), "cannot be blank"},
      {"required zero", Required, ToValue(0), "cannot be blank"},
      {"required null pointer", Required, ToValue(kNullInt), "cannot be blank"},
      {"required empty list", Required, ToValue(kNoInts), "cannot be blank"},
      {"required zero time", Required, ToValue(kZeroTime), "cannot be blank"},
      {"required zero record", Required, ToValue(kPrice), ""},
      {"required pointer to value", Required, ToValue(&kSeven), ""},
      {"required zero duration", Required, ToValue(Duration(0)), "cannot be blank"},
      {"required off", Required.When(false), Value(), ""},
      {"required own message", Required.Error("fill it"), Value(), "fill it",
       "validation_required"},
      {"nil or not empty: null", RequiredRule(true, true), Value(), ""},
      {"nil or not empty: empty", RequiredRule(true, true), ToValue(kEmpty), "cannot be blank",
       "validation_nil_or_not_empty_required"},
      {"not nil: null", NotNil, Value(), "is required", "validation_not_nil_required"},
      {"not nil: empty", NotNil, ToValue(kEmpty), ""},
      {"empty: null", Empty, Value(), ""},
      {"empty: empty", Empty, ToValue(kEmpty), ""},
      {"empty: letter", Empty, ToValue(kA), "must be blank", "validation_empty"},
      {"nil: empty", AbsentRule(true, false), ToValue(kEmpty), "must be blank", "validation_nil"},
      {"nil: null", AbsentRule(true, false), ToValue(kNullInt), ""},
      {"min skips zero", Min(1), ToValue(0), ""},
      {"min skips null", Min(1), Value(), ""},
      {"min", Min(1), ToValue(-1), "must be no less than 1",
       "validation_min_greater_equal_than_required"},
      {"min exclusive", Min(0).Exclusive(), ToValue(-1), "must be greater than 0",
       "validation_min_greater_than_required"},
      {"max exclusive", Max(5).Exclusive(), ToValue(5), "must be less than 5",
       "validation_max_less_than_required"},
      {"max with comparator", Max(5).CmpFunc(&Never), ToValue(3), "must be no greater than 5",
       "validation_max_less_equal_than_required"},
      {"min of a text", Min(1), ToValue(kA), "cannot convert string to int64"},
      {"min unsigned", Min(uint64_t{5}), ToValue(uint32_t{3}), "must be no less than 5"},
      {"min unsigned of signed", Min(uint64_t{5}), ToValue(3), "cannot convert int to uint64"},
      {"max float", Max(2.5), ToValue(3.0), "must be no greater than 2.5"},
      {"max float of int", Max(2.5), ToValue(3), "cannot convert int to float64"},
      {"max duration", Max(2 * kHour), ToValue(3 * kHour), "must be no greater than 2h0m0s"},
      {"min time", Min(kLater), ToValue(kEarlier), "must be no less than 1970-01-01T00:33:20Z"},
      {"min time of int", Min(kLater), ToValue(5), "cannot convert int32 to time.Time"},
      {"min of a record", Min(kPrice), ToValue(5),
       "type not supported: qv::validation::{anonymous}::Price"},
      {"length skips empty", Length(1, 1), ToValue(kEmpty), ""},
      {"length exact", Length(1, 1), ToValue(kA), ""},
      {"length exact fails", Length(1, 1), ToValue(kAb), "the length must be exactly 1",
       "validation_length_invalid"},
      {"length too short", Length(2, 0), ToValue(kOneInt), "the length must be no less than 2",
       "validation_length_too_short"},
      {"length must be empty", Length(0, 0), ToValue(kA), "the value must be empty",
       "validation_length_empty_required"},
      {"length too long", Length(0, 3), ToValue(kAbcd), "the length must be no more than 3",
       "validation_length_too_long"},
      {"length out of range", Length(1, 3), ToValue(kAbcd), "the length must be between 1 and 3",
       "validation_length_out_of_range"},
      {"length counts bytes", Length(1, 2), ToValue(kUmlauts),
       "the length must be between 1 and 2"},
      {"rune length counts characters", RuneLength(1, 2), ToValue(kUmlauts), ""},
      {"length of a number", Length(1, 2), ToValue(5), "cannot get the length of int"},
      {"in same enum", In(CandleField::kClose), ToValue(CandleField::kClose), ""},
      {"in null", In(CandleField::kClose), Value(), ""},
      {"in other enum", In(CandleField::kClose), ToValue(CandleField::kOpen),
       "must be a valid value", "validation_in_invalid"},
      {"in int is not enum", In(2), ToValue(CandleField::kClose), "must be a valid value"},
      {"in int is not uint", In(1), ToValue(1u), "must be a valid value"},
      {"in int widths match", In(int64_t{7}), ToValue(kSeven), ""},
      {"in texts", In("x", "a"), ToValue(kA), ""},
      {"in records", In(Price{3}), ToValue(kThree), ""},
      {"match empty", Match(kStartsWithA), ToValue(kEmpty), ""},
      {"match", Match(kStartsWithA), ToValue(kAb), ""},
      {"match bytes", Match(kStartsWithA), ToValue(kBytes), ""},
      {"match number", Match(kStartsWithA), ToValue(5), "must be in a valid format",
       "validation_match_invalid"},
      {"match fails", Match(kStartsWithA).Error("starts with a"), ToValue(kUmlauts),
       "starts with a", "validation_match_invalid"},
      {"when on", When(true, Required), ToValue(kEmpty), "cannot be blank"},
      {"when off runs else", When(false, Required).Else(Empty), ToValue(kA), "must be blank"},
      {"skip", SkipRule(true), Value(), ""},
      {"by", By([](const Value& v) { return v.AsInt() == 3 ? NewError("three") : qv::Error(); }),
       ToValue(3), "three"},
  };
  for (const Case& c : cases) {
    // Calls the rule itself, so neither a context nor the value's own validation plays a part in
    // this table.
    qv::Error err = c.rule.Validate(c.value);
    EXPECT_EQ(TextOf(err), c.want) << c.name;
    if (!c.code.empty()) {
      auto obj = ErrorObject::From(err);
      // Stops the test here, because the next line reads the optional and an error without a code
      // leaves it empty.
      ASSERT_TRUE(obj.has_value()) << c.name;
      EXPECT_EQ(obj->Code(), c.code) << c.name;
    }
  }
}

TEST(ValidateTest, RulesRunInOrderThenOwnValidation) {
  Check bad{false};
  // The first failing rule wins; the own validation runs only after all pass.
  EXPECT_EQ(TextOf(Validate(std::string(), Required, Length(5, 6))), "cannot be blank");
  // Required accepts the record, so the failure can only come from Check's own Validate.
  EXPECT_EQ(TextOf(Validate(bad, Required)), "bad check");
  EXPECT_EQ(TextOf(Validate(bad, By([](const Value&) { return NewError("rule"); }))), "rule");
  // A skip marker ends the validation: neither later rules nor own validation run.
  EXPECT_FALSE(Validate(bad, SkipRule(true), Required));
  // A skip marker that is off neither fails nor ends the run, so own validation is still reached.
  EXPECT_EQ(TextOf(Validate(bad, SkipRule(false))), "bad check");
  // References lead to the own validation of their target; null ones pass.
  const Check* null_check = nullptr;
  EXPECT_EQ(TextOf(Validate(&bad)), "bad check");
  EXPECT_FALSE(Validate(null_check));
  // A filled optional is followed like a pointer to the value it holds.
  EXPECT_EQ(TextOf(Validate(std::optional<Check>(bad))), "bad check");
}

TEST(ValidateTest, ElementsThatValidateThemselves) {
  std::vector<Check> list = {{true}, {false}, {false}};
  // Each failing element gets its own entry. Entries are joined with semicolons and the whole map
  // ends in a period, which is also why nested maps show a period inside their parentheses.
  EXPECT_EQ(TextOf(Validate(list)), "1: bad check; 2: bad check.");
  std::vector<std::shared_ptr<Check>> holders = {nullptr, std::make_shared<Check>(Check{false})};
  // The null holder at index 0 passes, and the failing one keeps index 1.
  EXPECT_EQ(TextOf(Validate(holders)), "1: bad check.");
  std::map<std::string, Check> map = {{"x", {false}}, {"y", {true}}};
  EXPECT_EQ(TextOf(Validate(map)), "x: bad check.");
  std::map<int, Check> by_number = {{10, {false}}};
  // A key that is not text is turned into text for the error map, here 10 into "10".
  EXPECT_EQ(TextOf(Validate(by_number)), "10: bad check.");
  std::vector<std::unique_ptr<Tool>> tools;
  tools.push_back(std::make_unique<BrokenTool>());
  // The static type is the abstract Tool, so this text appears only if the call is dispatched to
  // BrokenTool.
  EXPECT_EQ(TextOf(Validate(tools)), "0: broken tool.");
  std::array<Check, 2> fixed = {Check{false}, Check{true}};
  EXPECT_EQ(TextOf(Validate(fixed)), "0: bad check.");
}

TEST(ValidateTest, ContextReachesRulesAndValues) {
  // Holds the 7 that CtxCheck accepts, so a pass below proves that this very context reached the
  // value.
  Context ctx = WithValue(Context::Background(), CtxCheck::kKey, 7);
  CtxCheck check;
  EXPECT_EQ(TextOf(Validate(check)), "without context");
  EXPECT_FALSE(ValidateWithContext(ctx, check));
  std::vector<CtxCheck> list(2);
  EXPECT_FALSE(ValidateWithContext(ctx, list));
  // The same list passed with the context. Without one the plain form runs for both elements, and
  // both fail.
  EXPECT_EQ(TextOf(Validate(list)), "0: without context; 1: without context.");
  // A value that validates only with a context is left alone without one.
  std::vector<CtxOnly> ctx_only(1);
  EXPECT_FALSE(Validate(ctx_only));
  // Even a context without any key counts as a context, so the element is validated now and fails.
  EXPECT_EQ(TextOf(ValidateWithContext(Context::Background(), ctx_only)), "0: wrong context.");

  // The rule takes the context as its first argument. Both outcomes are errors, so the text shows
  // which context it was given.
  auto with_ctx = By([](const Context& c, const Value&) {
    return c.Value(CtxCheck::kKey) ? NewError("saw context") : NewError("background");
  });
  EXPECT_EQ(TextOf(ValidateWithContext(ctx, 1, with_ctx)), "saw context");
  // Without a caller's context the function still gets one to look in, and the key is not found
  // there.
  EXPECT_EQ(TextOf(Validate(1, with_ctx)), "background");
  // Nested rules get the context too.
  EXPECT_EQ(TextOf(ValidateWithContext(ctx, 1, When(true, with_ctx))), "saw context");
  std::vector<int> ints = {1};
  // Each hands the context on to its inner rules and keys their failures by index.
  EXPECT_EQ(TextOf(ValidateWithContext(ctx, ints, Each(with_ctx))), "0: saw context.");

  // Rules of the caller's own types join rule lists.
  EXPECT_FALSE(Validate(kSecond, DurationsOnly{}));
  // The test is on the exact type, so a plain int64_t is refused.
  EXPECT_EQ(TextOf(Validate(int64_t{5}, DurationsOnly{})), "not a duration");
  EXPECT_EQ(TextOf(ValidateWithContext(ctx, kSecond, DurationsOnly{})), "context seen");
}

TEST(EachRuleTest, Elements) {
  std::vector<std::string> names = {"a", "", "c"};
  // Only the empty text at index 1 fails; "a" and "c" pass Required.
  EXPECT_EQ(TextOf(Validate(names, Each(Required))), "1: cannot be blank.");
  EXPECT_EQ(TextOf(Validate(5, Each(Required))), "must be an iterable (map, slice or array)");
  const std::vector<std::string>* null_list = nullptr;
  // Through a null pointer there is no list to walk, so Each reports a misuse of the value. An
  // empty list, by contrast, passes because no element can fail.
  EXPECT_EQ(TextOf(Validate(null_list, Each(Required))),
            "must be an iterable (map, slice or array)");
  EXPECT_FALSE(Validate(std::vector<std::string>(), Each(Required)));
  // Element references are followed one level; null ones are null.
  std::string text = "x";
  std::vector<const std::string*> refs = {&text, nullptr};
  EXPECT_EQ(TextOf(Validate(refs, Each(Required))), "1: cannot be blank.");
  std::map<std::string, int> counts = {{"a", 1}, {"b", 0}};
  // Each also walks maps: b holds 0, which Required counts as blank, and the failure is keyed by
  // b.
  EXPECT_EQ(TextOf(Validate(counts, Each(Required))), "b: cannot be blank.");
  // The elements' own validation runs after the element rules.
  std::vector<Check> checks = {{false}};
  // NotNil accepts the element, so the error comes from Check itself.
  EXPECT_EQ(TextOf(Validate(checks, Each(NotNil))), "0: bad check.");
}

TEST(MapRuleTest, KeysAndValues) {
  static const re2::RE2 kWord("^[a-z]+$");
  std::map<std::string, int> ab = {{"a", 1}, {"b!", 2}};
  // The key "b!" breaks the pattern through its exclamation mark. AllowExtraKeys is needed here,
  // or "b!" would be refused as an undeclared key before its form mattered.
  EXPECT_EQ(TextOf(Validate(ab, Map(Key("a")).AllowExtraKeys().Keys(Match(kWord)))),
            "b!: must be in a valid format.");
  const std::map<std::string, int>* null_map = nullptr;
  // A null map passes even though the key a is required, so a map that must exist needs a rule of
  // its own.
  EXPECT_FALSE(Validate(null_map, Map(Key("a", Required))));
  // With no declared keys and no extra ones allowed, each key in the map is an error.
  EXPECT_EQ(TextOf(Validate(ab, Map())), "a: key not expected; b!: key not expected.");
  std::map<std::string, int> values = {{"a", 0}, {"c", 3}};
  // One outcome per key: a is 0 and fails Required, b is missing, d is missing but optional and
  // gives no error, 1 is an int where the map has text keys, and the extra key c holds 3, over the
  // limit of 2 from Values.
  EXPECT_EQ(TextOf(Validate(values, Map(Key("a", Required), Key("b", Required),
                                        Key("d", Required).Optional(), Key(1, Required))
                                        .AllowExtraKeys()
                                        .Values(Max(2)))),
            "1: key not the correct type; a: cannot be blank; b: required key is missing; c: "
            "must be no greater than 2.");
  // Values rules run before a key's own rules, as one list.
  EXPECT_EQ(TextOf(Validate(values, Map(Key("c", Min(5))).AllowExtraKeys().Values(Max(2)))),
            "c: must be no greater than 2.");
  // A distinct key's value is always validated by its own operation.
  std::map<std::string, Check> checks = {{"k", {false}}, {"extra", {false}}};
  // The value under "extra" would fail too, yet it is absent from the result: an allowed extra key
  // without Values rules is not validated.
  EXPECT_EQ(TextOf(Validate(checks, Map(Key("k")).AllowExtraKeys())), "k: bad check.");
  // Anything but a map is a misuse.
  qv::Error err = Validate(5, Map());
  // The internal kind matters to ValidateStruct, which stops at such an error instead of keying it
  // under a field.
  EXPECT_TRUE(IsInternalError(err));
  EXPECT_EQ(TextOf(err), "only a map can be validated");
}

TEST(ErrorObjectTest, RenderingAndCopies) {
  // Placeholders work with and without inner spaces, and .gone is given no parameter below.
  ErrorObject base("code_x", "between {{.min}} and {{ .max }}, {{.gone}}");
  EXPECT_EQ(base.Error(), "between {{.min}} and {{ .max }}, {{.gone}}");  // no params
  ErrorObject filled = base.AddParam("min", 1).AddParam("max", Duration(90 * kSecond));
  // 90 seconds render as 1m30s, and a placeholder without a parameter renders as <no value> once
  // other parameters exist.
  EXPECT_EQ(filled.Error(), "between 1 and 1m30s, <no value>");
  EXPECT_EQ(base.Params(), nullptr);  // copies leave the original alone
  EXPECT_EQ(filled.Code(), "code_x");
  // Changing the message keeps the parameters, so min is still 1.
  EXPECT_EQ(filled.SetMessage("{{.min}}!").Error(), "1!");
  // An empty parameter set acts like none at all: the message comes back with its placeholders
  // unrendered.
  EXPECT_EQ(filled.SetParams({}).Error(), "between {{.min}} and {{ .max }}, {{.gone}}");
  // Rendering stops at the first action it cannot handle, and the text before it is kept.
  EXPECT_EQ(filled.SetMessage("at {{.min}} then {{if}} more").Error(), "at 1 then ");
  EXPECT_EQ(filled.SetMessage("{{.min}} {{.price}}").AddParam("price", Price{4}).Error(), "1 4.00");
  // The converted error shares the record: constants compare by identity.
  qv::Error err = ErrRequired;
  EXPECT_TRUE(err.Is(ErrRequired.ToError()));
  EXPECT_EQ(*ErrorObject::From(err), ErrRequired);
  // An error without a code gives an empty optional, which callers must test before reading.
  EXPECT_FALSE(ErrorObject::From(NewError("plain")).has_value());
}

// ---- records declared with the field mechanism ----

struct Period {
  int64_t value = 0;
  // Failures appear under the key "period" and not under the declared name "Value".
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Value", "period", &Period::value));
  // The rule set must point into this very object, since the field is found by its address and
  // type.
  qv::Error Validate() const { return ValidateStruct(this, Field(&value, Required)); }
};

// Has no Validate of its own, so nothing checks a blank id unless the outer record gives that
// field rules.
struct Identity {
  std::string id;
  static constexpr auto kFields = record::Fields(record::FieldDecl("ID", "id", &Identity::id));
};

struct Limits {
  int64_t max_orders = 0;
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("MaxOrders", "max_orders", &Limits::max_orders));
  // Keyed "max_orders" here. Because Strategy embeds this record, the entry moves up into
  // Strategy's own map.
  qv::Error Validate() const { return ValidateStruct(this, Field(&max_orders, Max(10))); }
};

// Covers the ways a field can get its error key: through a base, by JSON key, by declared name
// when the key is empty or "-", and through an embedded record whose entries are merged.
struct Strategy : Identity {
  std::string name;
  std::string note;
  std::vector<Period> tools;
  std::map<std::string, Period> named;
  Limits limit;
  int64_t hidden = 0;
  static constexpr auto kFields =
      record::Fields(record::BaseDecl<Strategy, Identity>("Identity"),
                     record::FieldDecl("Name", "name", &Strategy::name),
                     record::FieldDecl("Note", "", &Strategy::note),
                     record::FieldDecl("Tools", "tools", &Strategy::tools),
                     record::FieldDecl("Named", "named", &Strategy::named),
                     record::FieldDecl("Limit", "", &Strategy::limit).Embedded(),
                     record::FieldDecl("Hidden", "-", &Strategy::hidden));

  qv::Error Validate() const {
    // id belongs to the base and is found by searching the embedded Identity. Named and limit
    // carry no rules and rely on the validation of their contents.
    return ValidateStruct(this, Field(&id, Required), Field(&name, Required, Length(1, 8)),
                          Field(&note, Length(0, 2)), Field(&tools, Required), Field(&named),
                          Field(&limit), Field(&hidden, Max(1)));
  }
};

TEST(ValidateStructTest, EndToEnd) {
  // Starts with id and name blank, and each assignment below adds one more failure.
  Strategy s;
  s.note = "abc";
  // The first tool passes. The second holds 0, which Required refuses, so the failure sits under
  // tools, then 1, then period.
  s.tools = {{1}, {0}};
  s.named = {{"fast", {0}}};
  // One over the limit of 10. The expected text lists max_orders at the top level, not below
  // Limit.
  s.limit.max_orders = 11;
  s.hidden = 2;
  // No rules are given, so Strategy's own Validate does all the work through ValidateStruct.
  qv::Error err = Validate(s);
  ASSERT_TRUE(err);
  const auto* map = err.As<Errors>();
  ASSERT_NE(map, nullptr);
  // Keys sort by byte value, so the capitals of Hidden and Note come before the lower-case keys,
  // whatever the order of the fields in Validate.
  EXPECT_EQ(err.Text(),
            "Hidden: must be no greater than 1; Note: the length must be no more than 2; id: "
            "cannot be blank; max_orders: must be no greater than 10; name: cannot be blank; "
            "named: (fast: (period: cannot be blank.).); tools: (1: (period: cannot be "
            "blank.).).");
  // The same entries in the same order, with nested maps as objects in place of the parentheses.
  EXPECT_EQ(map->MarshalJSON(),
            R"({"Hidden":"must be no greater than 1","Note":"the length must be no more than 2",)"
            R"("id":"cannot be blank","max_orders":"must be no greater than 10",)"
            R"("name":"cannot be blank","named":{"fast":{"period":"cannot be blank"}},)"
            R"("tools":{"1":{"period":"cannot be blank"}}})");
  // Entries keep their coded errors.
  EXPECT_EQ(ErrorObject::From(map->entries().at("name"))->Code(), "validation_required");

  // The descriptors may also come as one list.
  EXPECT_EQ(TextOf(ValidateStruct(&s, {Field(&s.name, Required), Field(&s.id, Required)})),
            "id: cannot be blank; name: cannot be blank.");

  // Back to a blank record. Then only id, name and one valid tool are filled, because an empty
  // note, an empty map and zero numbers pass their checks.
  s = Strategy{};
  s.id = "x";
  s.name = "ok";
  s.tools = {{1}};
  EXPECT_FALSE(Validate(s));
}

TEST(ValidateStructTest, MisuseIsAnInternalError) {
  Strategy s;
  const Strategy* null_record = nullptr;
  // A null record passes before any field is looked up, so it does not matter that the field
  // belongs to another object.
  EXPECT_FALSE(ValidateStruct(null_record, Field(&s.name, Required)));

  std::string outside;
  // Positions count from zero in argument order. The name at 0 has no rules and passes although
  // blank, and the search then fails at 1 before id is reached.
  qv::Error err = ValidateStruct(&s, Field(&s.name), Field(&outside, Required), Field(&s.id));
  ASSERT_TRUE(IsInternalError(err));
  ASSERT_NE(err.As<ErrFieldNotFound>(), nullptr);
  EXPECT_EQ(err.As<ErrFieldNotFound>()->index(), 1);
  EXPECT_EQ(err.Text(), "field #1 cannot be found in the struct");

  // Same address, other type: the first field of a base is not the base.
  err = ValidateStruct(&s, Field(static_cast<const Identity*>(&s)));
  // The base is found as the embedded field by both address and type. Its blank id goes unreported
  // because Identity does not validate itself.
  EXPECT_FALSE(err);
  const auto* wrong_type = reinterpret_cast<const int*>(&s.name);
  // The address is that of name but the type is int, and a field must match in both.
  err = ValidateStruct(&s, Field(wrong_type));
  EXPECT_NE(err.As<ErrFieldNotFound>(), nullptr);

  // Wraps the number itself and not a pointer to it, so there is no address to search for.
  err = ValidateStruct(&s, FieldRuleSet(ToValue(s.hidden), {Required}));
  ASSERT_TRUE(IsInternalError(err));
  EXPECT_EQ(err.Text(), "field #0 must be specified as a pointer");

  // An internal error from a nested validation stops at once.
  err = ValidateStruct(&s, Field(&s.name, Required), Field(&s.hidden, Map()));
  // The blank name was collected first as an ordinary failure, but the misuse of Map on a number
  // replaces the whole result.
  EXPECT_TRUE(IsInternalError(err));
  EXPECT_EQ(err.Text(), "only a map can be validated");
}

TEST(ErrorsTest, JSONForm) {
  EXPECT_EQ(Errors().MarshalJSON(), "{}");
  qv::Error inner = Errors::ToError({{"period", ErrRequired}});
  // Entries are given out of order and come out sorted by key. Nested maps become objects, other
  // errors become their text, and the threshold 3 is filled into its message.
  Errors map({{"name", ErrRequired},
              {"tools", Errors::ToError({{"0", inner}})},
              {"min", ErrMinGreaterEqualThanRequired.SetParams({{"threshold", 3}})},
              {"plain", NewError("cannot convert string to int64")}});
  EXPECT_EQ(
      map.MarshalJSON(),
      R"({"min":"must be no less than 3","name":"cannot be blank",)"
      R"("plain":"cannot convert string to int64","tools":{"0":{"period":"cannot be blank"}}})");
}

}  // namespace
}  // namespace qv::validation
