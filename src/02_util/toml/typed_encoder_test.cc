/*
 * Checks how records that describe themselves through a constexpr kFields list are written as
 * TOML. A test fills a record, passes it to Marshal and compares the result with exact text, so
 * key order, quoting and blank lines count as much as the values. The large Config sample is also
 * read back with Unmarshal, marshalled again and written through an Encoder, and the texts must
 * agree. Small records further down each isolate a rule: embedding, omitempty, number forms and
 * the values that are refused with an error.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "02_util/toml/decoder.h"
#include "02_util/toml/encoder.h"

namespace qv::toml {
namespace {

using record::BaseDecl;
using record::FieldDecl;
using record::Fields;

// Serves both as base of Strategy, where id becomes one of the strategy's own keys, and behind the
// owner pointer, where it gets a table of its own.
struct Identity {
  std::string id;
  static constexpr auto kFields = Fields(FieldDecl("ID", "id", &Identity::id).TOML("id"));
};

// Sample fills this by position, as in Tool{"rsi", 14, ...}, so the order of the members matters.
struct Tool {
  std::string kind;
  int32_t period = 0;
  std::map<std::string, double> params;
  // A zero period leaves its line out, as the "ema" tool shows. The inline option keeps params on
  // one line in braces instead of under a header of its own.
  static constexpr auto kFields =
      Fields(FieldDecl("Kind", "kind", &Tool::kind).TOML("kind"),
             FieldDecl("Period", "period", &Tool::period).TOML("period,omitempty"),
             FieldDecl("Params", "params", &Tool::params).TOML("params,inline"));
};

struct Limits {
  uint32_t max_orders = 0;
  Duration cooldown{};
  static constexpr auto kFields =
      Fields(FieldDecl("MaxOrders", "max_orders", &Limits::max_orders).TOML("max_orders"),
             FieldDecl("Cooldown", "cooldown", &Limits::cooldown).TOML("cooldown"));
};

// The unique_ptr member makes this type move-only, and Config with it, so Sample has to move each
// strategy into the vector.
struct Strategy : Identity {
  std::string name;
  Decimal budget;
  std::vector<std::string> symbols;
  std::vector<Tool> tools;
  std::optional<Limits> limit;
  std::unique_ptr<Identity> owner;
  // The base is declared first, so id is the first key under [[strategy]]. The optional and the
  // pointer need no omitempty: when empty they write nothing, while an empty vector still gives a
  // line such as "tools = []".
  static constexpr auto kFields =
      Fields(BaseDecl<Strategy, Identity>("Identity"),
             FieldDecl("Name", "name", &Strategy::name).TOML("name"),
             FieldDecl("Budget", "budget", &Strategy::budget).TOML("budget"),
             FieldDecl("Symbols", "symbols", &Strategy::symbols).TOML("symbols"),
             FieldDecl("Tools", "tools", &Strategy::tools).TOML("tools"),
             FieldDecl("Limit", "limit", &Strategy::limit).TOML("limit"),
             FieldDecl("Owner", "owner", &Strategy::owner).TOML("owner"));
};

struct Config {
  std::string name;
  bool enabled = false;
  uint16_t port = 0;
  float ratio = 0;
  double fee = 0;
  int8_t level = 0;
  Time created;
  LocalDate day;
  LocalTime at;
  std::vector<int64_t> ids;
  std::string note;
  std::map<std::string, int64_t> weights;
  std::vector<Strategy> strategies;
  std::map<std::string, Limits> per_exchange;
  // Sample leaves this null, and the expected text accordingly has no "defaults" table.
  std::shared_ptr<Limits> defaults;
  Value extra;
  std::string secret;
  static constexpr auto kFields =
      Fields(FieldDecl("Name", "name", &Config::name).TOML("name").Comment("The engine's name."),
             FieldDecl("Enabled", "enabled", &Config::enabled).TOML("enabled"),
             FieldDecl("Port", "port", &Config::port).TOML("port"),
             FieldDecl("Ratio", "ratio", &Config::ratio).TOML("ratio"),
             FieldDecl("Fee", "fee", &Config::fee).TOML("fee"),
             FieldDecl("Level", "level", &Config::level).TOML("level"),
             FieldDecl("Created", "created", &Config::created).TOML("created"),
             FieldDecl("Day", "day", &Config::day).TOML("day"),
             FieldDecl("At", "at", &Config::at).TOML("at"),
             FieldDecl("Ids", "ids", &Config::ids).TOML("ids,multiline"),
             FieldDecl("Note", "note", &Config::note)
                 .TOML("note,multiline,omitempty")
                 .Comment("Free text,\nkept as written."),
             FieldDecl("Weights", "weights", &Config::weights).TOML("weights"),
             FieldDecl("Strategies", "strategies", &Config::strategies).TOML("strategy"),
             FieldDecl("PerExchange", "limits", &Config::per_exchange).TOML("limits"),
             FieldDecl("Defaults", "defaults", &Config::defaults).TOML("defaults"),
             FieldDecl("Extra", "extra", &Config::extra).TOML("extra"),
             FieldDecl("Secret", "-", &Config::secret).TOML("-"));
};

Config Sample() {
  Config c;
  // The single quotes inside rule out TOML's literal form, so this name is expected in double
  // quotes while plain texts such as 'rsi' get single ones.
  c.name = "main 'alpha'";
  c.enabled = true;
  c.port = 8080;
  // Has to come out as 0.1, the short form of the float, and not with the extra digits that
  // widening it to double would show.
  c.ratio = 0.1f;
  // Expected as 0.0000001, written out without an exponent.
  c.fee = 1e-7;
  c.level = -3;
  // The half second is written as ".5" and the 7200-second offset as "+02:00"; the clock time
  // stays local to that offset.
  c.created = Time::FromCivil(2024, 2, 19, 11, 41, 0, 500000000, Location::Fixed(7200));
  c.day = LocalDate{2024, 2, 19};
  c.at = LocalTime{7, 32, 0, 0, 0};
  c.ids = {1, 2};
  // Holds a line break and quotes to exercise the multiline form. The quotes are escaped there, so
  // the last one cannot run into the closing delimiter.
  c.note = "line one\nline \"two\"";
  c.weights = {{"btc", 3}, {"eth", 1}};
  Strategy s;
  s.id = "s1";
  s.name = "rsi";
  // The trailing zero is dropped in the text, which has '250.5'.
  s.budget = Decimal::MustParse("250.50");
  s.symbols = {"BTC-USDT"};
  // The map sorts its keys, so lower is written before upper, and 70 is stored as a double and
  // appears as 70.0.
  s.tools = {Tool{"rsi", 14, {{"upper", 70}, {"lower", 30.5}}}, Tool{"ema", 0, {}}};
  s.limit = Limits{3, 15 * kMinute};
  s.owner = std::make_unique<Identity>(Identity{"u1"});
  c.strategies.push_back(std::move(s));
  Strategy t;
  // Nothing but the id is set, which shows what untouched fields give: an empty name, budget '0',
  // two empty arrays and no limit or owner table.
  t.id = "s2";
  c.strategies.push_back(std::move(t));
  c.per_exchange["binance"] = Limits{10, kSecond};
  // The table sorts depth before mode, yet the text has mode first: plain keys must precede
  // sub-tables, or they would fall under the sub-table's header.
  c.extra = Value::Table{{"mode", "fast"}, {"depth", Value::Table{{"n", 5}}}};
  // Non-empty on purpose: were the "-" tag ignored, an extra line would appear in the text.
  c.secret = "hunter2";
  return c;
}

// A raw string, so the backslashes before the quotes in note are part of the expected text. The
// tools, limit and owner of the first strategy stand before the second [[strategy]] header,
// because TOML attaches such sub-tables to the latest array element.
constexpr std::string_view kSampleText = R"(# The engine's name.
name = "main 'alpha'"
enabled = true
port = 8080
ratio = 0.1
fee = 0.0000001
level = -3
created = 2024-02-19T11:41:00.5+02:00
day = 2024-02-19
at = 07:32:00
ids = [
  1,
  2
]
# Free text,
# kept as written.
note = """
line one
line \"two\""""

[weights]
btc = 3
eth = 1

[[strategy]]
id = 's1'
name = 'rsi'
budget = '250.5'
symbols = ['BTC-USDT']

[[strategy.tools]]
kind = 'rsi'
period = 14
params = {lower = 30.5, upper = 70.0}

[[strategy.tools]]
kind = 'ema'
params = {}

[strategy.limit]
max_orders = 3
cooldown = '15m0s'

[strategy.owner]
id = 'u1'

[[strategy]]
id = 's2'
name = ''
budget = '0'
symbols = []
tools = []

[limits]
[limits.binance]
max_orders = 10
cooldown = '1s'

[extra]
mode = 'fast'

[extra.depth]
n = 5
)";

TEST(MarshalTyped, RecordLayoutAndRoundTrip) {
  Config c = Sample();
  auto text = Marshal(c);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, kSampleText);

  Config back;
  Error err = Unmarshal(*text, &back);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.created, c.created);
  // The zone offset must survive the trip through "+02:00" as well as the instant.
  EXPECT_EQ(back.created.OffsetSeconds(), 7200);
  EXPECT_EQ(back.ratio, 0.1f);
  EXPECT_EQ(back.note, c.note);
  ASSERT_EQ(back.strategies.size(), 2u);
  EXPECT_EQ(back.strategies[0].budget, Decimal::MustParse("250.5"));
  ASSERT_TRUE(back.strategies[0].limit);
  EXPECT_EQ(back.strategies[0].limit->cooldown, 15 * kMinute);
  ASSERT_TRUE(back.strategies[0].owner);
  EXPECT_EQ(back.strategies[0].owner->id, "u1");
  EXPECT_FALSE(back.strategies[1].limit);
  EXPECT_EQ(back.strategies[0].tools[0].params, c.strategies[0].tools[0].params);
  EXPECT_EQ(back.extra, c.extra);
  // The field was never written, so decoding leaves its default in place.
  EXPECT_EQ(back.secret, "");
  // Marshalling the decoded record again also covers the fields that are not compared one by one
  // above.
  auto again = Marshal(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  // The Encoder writes the same text.
  std::ostringstream out;
  // An Error converts to true on failure, so false here means that encoding succeeded.
  ASSERT_FALSE(NewEncoder(out).Encode(c));
  EXPECT_EQ(out.str(), *text);
}

struct Flat {
  int64_t a = 0;
  static constexpr auto kFields = Fields(FieldDecl("A", "a", &Flat::a).TOML("a"));
};

struct Extra {
  int64_t h = 0;
  static constexpr auto kFields = Fields(FieldDecl("H", "h", &Extra::h).TOML("h"));
};

struct Options {
  Flat base;
  std::optional<Extra> held;
  std::string quoted;
  std::string bad;
  int64_t a = 0;
  std::vector<std::optional<int32_t>> holes;
  Flat inline_table;
  std::vector<std::vector<int32_t>> grid;
  // The tag "a b.c" names a single key, quoted because of its space and dot, and not a dotted
  // path. For grid, multiline breaks the outer array alone; the inner arrays stay on one line
  // each.
  static constexpr auto kFields =
      Fields(FieldDecl("Base", "", &Options::base).Embedded(),
             FieldDecl("Held", "", &Options::held).Embedded(),
             FieldDecl("Quoted", "", &Options::quoted).TOML("a b.c"),
             FieldDecl("Bad", "", &Options::bad).TOML("bad\"name"),
             FieldDecl("A", "", &Options::a).TOML("a"),  // repeats the embedded key
             FieldDecl("Holes", "", &Options::holes).TOML("holes"),
             FieldDecl("Inline", "", &Options::inline_table).TOML("inline,inline"),
             FieldDecl("Grid", "", &Options::grid).TOML("grid,multiline"));
};

struct WithTable {
  Flat t;
  static constexpr auto kFields = Fields(FieldDecl("T", "", &WithTable::t).TOML("t"));
};

// Embedding lifts inner's table t to the same level as the integer t, so two fields compete for
// one key. The table is declared first and wins; the 5 is not written.
struct Clash {
  WithTable inner;
  int64_t t = 5;
  static constexpr auto kFields = Fields(FieldDecl("Inner", "", &Clash::inner).Embedded(),
                                         FieldDecl("T", "", &Clash::t).TOML("t"));
};

TEST(MarshalTyped, KeysEmbeddingAndOptions) {
  Options o;
  o.base.a = 1;
  o.quoted = "tab\there";
  o.bad = "x";
  // Differs from base.a so that the expected "a = 1" shows which of the two fields was kept.
  o.a = 2;
  o.holes = {std::nullopt, 4};
  o.inline_table.a = 7;
  o.grid = {{1, 2}, {3}};
  auto text = Marshal(o);
  ASSERT_TRUE(text) << text.error().Text();
  // The embedded record's key comes first and wins; an embedded null
  // pointer contributes nothing; a tag that is no valid key falls back to
  // the declared name; a null list element is its zero value.
  EXPECT_EQ(*text,
            "a = 1\n'a b.c' = 'tab\there'\nBad = 'x'\nholes = [0, 4]\ninline = {a = 7}\n"
            "grid = [\n  [1, 2],\n  [3]\n]\n");
  o.held = Extra{9};
  text = Marshal(o);
  ASSERT_TRUE(text);
  // The 19 characters are two lines of 6, line breaks included, and the 7 of the quoted key. They
  // show h taking its place in field order once held is set.
  EXPECT_EQ(text->substr(0, 19), "a = 1\nh = 9\n'a b.c'");

  // A key taken by a table is not written again as a key-value.
  text = Marshal(Clash{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[t]\na = 0\n");
}

// With these defaults each field counts as empty except nan. Negative zero is left out like zero,
// whereas NaN is not equal to zero and stays.
struct Empties {
  bool b = false;
  int16_t i = 0;
  uint64_t u = 0;
  float f = -0.0f;
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::string s;
  std::vector<int32_t> l;
  std::map<std::string, int32_t> m;
  std::unique_ptr<Flat> p;
  Flat r;
  Value v;
  Time t;
  Duration d{};
  Decimal dec;
  static constexpr auto kFields = Fields(FieldDecl("B", "", &Empties::b).TOML("b,omitempty"),
                                         FieldDecl("I", "", &Empties::i).TOML("i,omitempty"),
                                         FieldDecl("U", "", &Empties::u).TOML("u,omitempty"),
                                         FieldDecl("F", "", &Empties::f).TOML("f,omitempty"),
                                         FieldDecl("NaN", "", &Empties::nan).TOML("nan,omitempty"),
                                         FieldDecl("S", "", &Empties::s).TOML("s,omitempty"),
                                         FieldDecl("L", "", &Empties::l).TOML("l,omitempty"),
                                         FieldDecl("M", "", &Empties::m).TOML("m,omitempty"),
                                         FieldDecl("P", "", &Empties::p).TOML("p,omitempty"),
                                         FieldDecl("R", "", &Empties::r).TOML("r,omitempty"),
                                         FieldDecl("V", "", &Empties::v).TOML("v,omitempty"),
                                         FieldDecl("T", "", &Empties::t).TOML("t,omitempty"),
                                         FieldDecl("D", "", &Empties::d).TOML("d,omitempty"),
                                         FieldDecl("Dec", "", &Empties::dec).TOML("dec,omitempty"));
};

TEST(MarshalTyped, OmitEmptyLeavesOutEmptyValuesOnly) {
  Empties e;
  auto text = Marshal(e);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "nan = nan\n");
  e.b = true;
  e.i = -1;
  e.u = 1;
  e.f = 2.5f;
  e.s = "x";
  e.l = {3};
  // A map is judged by whether it has entries, so the zero stored under "k" is still written.
  e.m = {{"k", 0}};
  // A pointer is empty when null, not when its target is zero: [p] appears with "a = 0", while the
  // all-zero record r was left out above.
  e.p = std::make_unique<Flat>();
  e.r.a = 1;
  e.v = "v";
  // The Unix epoch is not the empty Time, so it is written.
  e.t = Time::FromUnix(0);
  e.d = kMillisecond;
  e.dec = Decimal::MustParse("0.5");
  text = Marshal(e);
  ASSERT_TRUE(text) << text.error().Text();
  // Tables m, p and r follow the plain keys although v, t, d and dec are declared after them.
  EXPECT_EQ(*text,
            "b = true\ni = -1\nu = 1\nf = 2.5\nnan = nan\ns = 'x'\nl = [3]\nv = 'v'\n"
            "t = 1970-01-01T00:00:00Z\nd = '1ms'\ndec = '0.5'\n\n[m]\nk = 0\n\n[p]\na = 0\n\n[r]\n"
            "a = 1\n");
}

struct Numbers {
  float f = 0;
  uint64_t u = 0;
  static constexpr auto kFields =
      Fields(FieldDecl("F", "", &Numbers::f).TOML("f"), FieldDecl("U", "", &Numbers::u).TOML("u"));
};

TEST(MarshalTyped, Numbers) {
  struct Case {
    float f;
    uint64_t u;
    std::string want;
  };
  // The first u is the largest int64, the highest value accepted. A whole float keeps ".0", as in
  // 3.0, so that it reads back as a float and not an integer.
  const Case cases[] = {
      {2.5f, 9223372036854775807u, "f = 2.5\nu = 9223372036854775807\n"},
      {3.0f, 0, "f = 3.0\nu = 0\n"},
      {std::numeric_limits<float>::quiet_NaN(), 0, "f = nan\nu = 0\n"},
      {std::numeric_limits<float>::infinity(), 0, "f = inf\nu = 0\n"},
      {-std::numeric_limits<float>::infinity(), 0, "f = -inf\nu = 0\n"},
      {1e10f, 0, "f = 10000000000.0\nu = 0\n"},
  };
  for (const auto& c : cases) {
    auto text = Marshal(Numbers{c.f, c.u});
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.want);
  }
}

struct IntKeys {
  std::map<int32_t, int32_t> m{{1, 1}};
  static constexpr auto kFields = Fields(FieldDecl("M", "", &IntKeys::m));
};
struct WithArray {
  std::array<int32_t, 2> a{};
  static constexpr auto kFields = Fields(FieldDecl("A", "", &WithArray::a));
};
// An absent Value inside an array is an error, unlike the null optional in Options::holes, whose
// element type supplies a zero to write.
struct WithAny {
  std::vector<Value> l{Value(1), Value()};
  static constexpr auto kFields = Fields(FieldDecl("L", "", &WithAny::l));
};
// The byte 0xFF cannot occur anywhere in valid UTF-8.
struct BadText {
  std::string s{"\xFF"};
  static constexpr auto kFields = Fields(FieldDecl("S", "", &BadText::s));
};

TEST(MarshalTyped, Failures) {
  // Gives the error text on failure; the "ok: " prefix keeps a successful result from being
  // mistaken for one.
  auto text_of = [](const auto& v) {
    auto text = Marshal(v);
    return text ? "ok: " + *text : text.error().Text();
  };
  // One more than the largest int64, the limit that the Numbers test still accepts.
  EXPECT_EQ(text_of(Numbers{0, 9223372036854775808u}),
            "toml: not encoding uint (9223372036854775808) greater than max int64 "
            "(9223372036854775807)");
  EXPECT_EQ(text_of(IntKeys{}), "toml: type int32 is not supported as a map key");
  EXPECT_EQ(text_of(WithArray{}), "toml: cannot encode value of type array");
  EXPECT_EQ(text_of(WithAny{}), "toml: encoding a nil interface is not supported");
  EXPECT_EQ(text_of(BadText{}), "toml: cannot encode text that is not valid UTF-8");
  EXPECT_EQ(text_of(Decimal::MustParse("1")),
            "toml: type qv::Decimal implementing the TextMarshaler interface cannot be a root "
            "element");
  EXPECT_EQ(text_of(std::vector<int32_t>{1}),
            "toml: cannot encode a slice as a document: the root must be a table");
  // The same text-form value as a map member is a string.
  EXPECT_EQ(text_of(std::map<std::string, Decimal>{{"d", Decimal::MustParse("1.25")}}),
            "ok: d = '1.25'\n");
  // A null root pointer stands for a zero record.
  EXPECT_EQ(text_of(std::unique_ptr<Flat>()), "ok: a = 0\n");
}

}  // namespace
}  // namespace qv::toml
