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

struct Identity {
  std::string ID;
  static constexpr auto kFields = Fields(FieldDecl("ID", "id", &Identity::ID).TOML("id"));
};

struct Tool {
  std::string Kind;
  int32_t Period = 0;
  std::map<std::string, double> Params;
  static constexpr auto kFields =
      Fields(FieldDecl("Kind", "kind", &Tool::Kind).TOML("kind"),
             FieldDecl("Period", "period", &Tool::Period).TOML("period,omitempty"),
             FieldDecl("Params", "params", &Tool::Params).TOML("params,inline"));
};

struct Limits {
  uint32_t MaxOrders = 0;
  Duration Cooldown{};
  static constexpr auto kFields =
      Fields(FieldDecl("MaxOrders", "max_orders", &Limits::MaxOrders).TOML("max_orders"),
             FieldDecl("Cooldown", "cooldown", &Limits::Cooldown).TOML("cooldown"));
};

struct Strategy : Identity {
  std::string Name;
  Decimal Budget;
  std::vector<std::string> Symbols;
  std::vector<Tool> Tools;
  std::optional<Limits> Limit;
  std::unique_ptr<Identity> Owner;
  static constexpr auto kFields =
      Fields(BaseDecl<Strategy, Identity>("Identity"),
             FieldDecl("Name", "name", &Strategy::Name).TOML("name"),
             FieldDecl("Budget", "budget", &Strategy::Budget).TOML("budget"),
             FieldDecl("Symbols", "symbols", &Strategy::Symbols).TOML("symbols"),
             FieldDecl("Tools", "tools", &Strategy::Tools).TOML("tools"),
             FieldDecl("Limit", "limit", &Strategy::Limit).TOML("limit"),
             FieldDecl("Owner", "owner", &Strategy::Owner).TOML("owner"));
};

struct Config {
  std::string Name;
  bool Enabled = false;
  uint16_t Port = 0;
  float Ratio = 0;
  double Fee = 0;
  int8_t Level = 0;
  Time Created;
  LocalDate Day;
  LocalTime At;
  std::vector<int64_t> Ids;
  std::string Note;
  std::map<std::string, int64_t> Weights;
  std::vector<Strategy> Strategies;
  std::map<std::string, Limits> PerExchange;
  std::shared_ptr<Limits> Defaults;
  Value Extra;
  std::string Secret;
  static constexpr auto kFields =
      Fields(FieldDecl("Name", "name", &Config::Name).TOML("name").Comment("The engine's name."),
             FieldDecl("Enabled", "enabled", &Config::Enabled).TOML("enabled"),
             FieldDecl("Port", "port", &Config::Port).TOML("port"),
             FieldDecl("Ratio", "ratio", &Config::Ratio).TOML("ratio"),
             FieldDecl("Fee", "fee", &Config::Fee).TOML("fee"),
             FieldDecl("Level", "level", &Config::Level).TOML("level"),
             FieldDecl("Created", "created", &Config::Created).TOML("created"),
             FieldDecl("Day", "day", &Config::Day).TOML("day"),
             FieldDecl("At", "at", &Config::At).TOML("at"),
             FieldDecl("Ids", "ids", &Config::Ids).TOML("ids,multiline"),
             FieldDecl("Note", "note", &Config::Note)
                 .TOML("note,multiline,omitempty")
                 .Comment("Free text,\nkept as written."),
             FieldDecl("Weights", "weights", &Config::Weights).TOML("weights"),
             FieldDecl("Strategies", "strategies", &Config::Strategies).TOML("strategy"),
             FieldDecl("PerExchange", "limits", &Config::PerExchange).TOML("limits"),
             FieldDecl("Defaults", "defaults", &Config::Defaults).TOML("defaults"),
             FieldDecl("Extra", "extra", &Config::Extra).TOML("extra"),
             FieldDecl("Secret", "-", &Config::Secret).TOML("-"));
};

Config Sample() {
  Config c;
  c.Name = "main 'alpha'";
  c.Enabled = true;
  c.Port = 8080;
  c.Ratio = 0.1f;
  c.Fee = 1e-7;
  c.Level = -3;
  c.Created = Time::FromCivil(2024, 2, 19, 11, 41, 0, 500000000, Location::Fixed(7200));
  c.Day = LocalDate{2024, 2, 19};
  c.At = LocalTime{7, 32, 0, 0, 0};
  c.Ids = {1, 2};
  c.Note = "line one\nline \"two\"";
  c.Weights = {{"btc", 3}, {"eth", 1}};
  Strategy s;
  s.ID = "s1";
  s.Name = "rsi";
  s.Budget = Decimal::MustParse("250.50");
  s.Symbols = {"BTC-USDT"};
  s.Tools = {Tool{"rsi", 14, {{"upper", 70}, {"lower", 30.5}}}, Tool{"ema", 0, {}}};
  s.Limit = Limits{3, 15 * kMinute};
  s.Owner = std::make_unique<Identity>(Identity{"u1"});
  c.Strategies.push_back(std::move(s));
  Strategy t;
  t.ID = "s2";
  c.Strategies.push_back(std::move(t));
  c.PerExchange["binance"] = Limits{10, kSecond};
  c.Extra = Value::Table{{"mode", "fast"}, {"depth", Value::Table{{"n", 5}}}};
  c.Secret = "hunter2";
  return c;
}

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
  EXPECT_EQ(back.Created, c.Created);
  EXPECT_EQ(back.Created.OffsetSeconds(), 7200);
  EXPECT_EQ(back.Ratio, 0.1f);
  EXPECT_EQ(back.Note, c.Note);
  ASSERT_EQ(back.Strategies.size(), 2u);
  EXPECT_EQ(back.Strategies[0].Budget, Decimal::MustParse("250.5"));
  ASSERT_TRUE(back.Strategies[0].Limit);
  EXPECT_EQ(back.Strategies[0].Limit->Cooldown, 15 * kMinute);
  ASSERT_TRUE(back.Strategies[0].Owner);
  EXPECT_EQ(back.Strategies[0].Owner->ID, "u1");
  EXPECT_FALSE(back.Strategies[1].Limit);
  EXPECT_EQ(back.Strategies[0].Tools[0].Params, c.Strategies[0].Tools[0].Params);
  EXPECT_EQ(back.Extra, c.Extra);
  EXPECT_EQ(back.Secret, "");
  auto again = Marshal(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  // The Encoder writes the same text.
  std::ostringstream out;
  ASSERT_FALSE(NewEncoder(out).Encode(c));
  EXPECT_EQ(out.str(), *text);
}

struct Flat {
  int64_t A = 0;
  static constexpr auto kFields = Fields(FieldDecl("A", "a", &Flat::A).TOML("a"));
};

struct Extra {
  int64_t H = 0;
  static constexpr auto kFields = Fields(FieldDecl("H", "h", &Extra::H).TOML("h"));
};

struct Options {
  Flat Base;
  std::optional<Extra> Held;
  std::string Quoted;
  std::string Bad;
  int64_t A = 0;
  std::vector<std::optional<int32_t>> Holes;
  Flat Inline;
  std::vector<std::vector<int32_t>> Grid;
  static constexpr auto kFields =
      Fields(FieldDecl("Base", "", &Options::Base).Embedded(),
             FieldDecl("Held", "", &Options::Held).Embedded(),
             FieldDecl("Quoted", "", &Options::Quoted).TOML("a b.c"),
             FieldDecl("Bad", "", &Options::Bad).TOML("bad\"name"),
             FieldDecl("A", "", &Options::A).TOML("a"),  // repeats the embedded key
             FieldDecl("Holes", "", &Options::Holes).TOML("holes"),
             FieldDecl("Inline", "", &Options::Inline).TOML("inline,inline"),
             FieldDecl("Grid", "", &Options::Grid).TOML("grid,multiline"));
};

struct WithTable {
  Flat T;
  static constexpr auto kFields = Fields(FieldDecl("T", "", &WithTable::T).TOML("t"));
};

struct Clash {
  WithTable Inner;
  int64_t T = 5;
  static constexpr auto kFields = Fields(FieldDecl("Inner", "", &Clash::Inner).Embedded(),
                                         FieldDecl("T", "", &Clash::T).TOML("t"));
};

TEST(MarshalTyped, KeysEmbeddingAndOptions) {
  Options o;
  o.Base.A = 1;
  o.Quoted = "tab\there";
  o.Bad = "x";
  o.A = 2;
  o.Holes = {std::nullopt, 4};
  o.Inline.A = 7;
  o.Grid = {{1, 2}, {3}};
  auto text = Marshal(o);
  ASSERT_TRUE(text) << text.error().Text();
  // The embedded record's key comes first and wins; an embedded null
  // pointer contributes nothing; a tag that is no valid key falls back to
  // the declared name; a null list element is its zero value.
  EXPECT_EQ(*text,
            "a = 1\n'a b.c' = 'tab\there'\nBad = 'x'\nholes = [0, 4]\ninline = {a = 7}\n"
            "grid = [\n  [1, 2],\n  [3]\n]\n");
  o.Held = Extra{9};
  text = Marshal(o);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 19), "a = 1\nh = 9\n'a b.c'");

  // A key taken by a table is not written again as a key-value.
  text = Marshal(Clash{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[t]\na = 0\n");
}

struct Empties {
  bool B = false;
  int16_t I = 0;
  uint64_t U = 0;
  float F = -0.0f;
  double NaN = std::numeric_limits<double>::quiet_NaN();
  std::string S;
  std::vector<int32_t> L;
  std::map<std::string, int32_t> M;
  std::unique_ptr<Flat> P;
  Flat R;
  Value V;
  Time T;
  Duration D{};
  Decimal Dec;
  static constexpr auto kFields = Fields(FieldDecl("B", "", &Empties::B).TOML("b,omitempty"),
                                         FieldDecl("I", "", &Empties::I).TOML("i,omitempty"),
                                         FieldDecl("U", "", &Empties::U).TOML("u,omitempty"),
                                         FieldDecl("F", "", &Empties::F).TOML("f,omitempty"),
                                         FieldDecl("NaN", "", &Empties::NaN).TOML("nan,omitempty"),
                                         FieldDecl("S", "", &Empties::S).TOML("s,omitempty"),
                                         FieldDecl("L", "", &Empties::L).TOML("l,omitempty"),
                                         FieldDecl("M", "", &Empties::M).TOML("m,omitempty"),
                                         FieldDecl("P", "", &Empties::P).TOML("p,omitempty"),
                                         FieldDecl("R", "", &Empties::R).TOML("r,omitempty"),
                                         FieldDecl("V", "", &Empties::V).TOML("v,omitempty"),
                                         FieldDecl("T", "", &Empties::T).TOML("t,omitempty"),
                                         FieldDecl("D", "", &Empties::D).TOML("d,omitempty"),
                                         FieldDecl("Dec", "", &Empties::Dec).TOML("dec,omitempty"));
};

TEST(MarshalTyped, OmitEmptyLeavesOutEmptyValuesOnly) {
  Empties e;
  auto text = Marshal(e);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "nan = nan\n");
  e.B = true;
  e.I = -1;
  e.U = 1;
  e.F = 2.5f;
  e.S = "x";
  e.L = {3};
  e.M = {{"k", 0}};
  e.P = std::make_unique<Flat>();
  e.R.A = 1;
  e.V = "v";
  e.T = Time::FromUnix(0);
  e.D = kMillisecond;
  e.Dec = Decimal::MustParse("0.5");
  text = Marshal(e);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "b = true\ni = -1\nu = 1\nf = 2.5\nnan = nan\ns = 'x'\nl = [3]\nv = 'v'\n"
            "t = 1970-01-01T00:00:00Z\nd = '1ms'\ndec = '0.5'\n\n[m]\nk = 0\n\n[p]\na = 0\n\n[r]\n"
            "a = 1\n");
}

struct Numbers {
  float F = 0;
  uint64_t U = 0;
  static constexpr auto kFields =
      Fields(FieldDecl("F", "", &Numbers::F).TOML("f"), FieldDecl("U", "", &Numbers::U).TOML("u"));
};

TEST(MarshalTyped, Numbers) {
  struct Case {
    float f;
    uint64_t u;
    std::string want;
  };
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
  std::map<int32_t, int32_t> M{{1, 1}};
  static constexpr auto kFields = Fields(FieldDecl("M", "", &IntKeys::M));
};
struct WithArray {
  std::array<int32_t, 2> A{};
  static constexpr auto kFields = Fields(FieldDecl("A", "", &WithArray::A));
};
struct WithAny {
  std::vector<Value> L{Value(1), Value()};
  static constexpr auto kFields = Fields(FieldDecl("L", "", &WithAny::L));
};
struct BadText {
  std::string S{"\xFF"};
  static constexpr auto kFields = Fields(FieldDecl("S", "", &BadText::S));
};

TEST(MarshalTyped, Failures) {
  auto text_of = [](const auto& v) {
    auto text = Marshal(v);
    return text ? "ok: " + *text : text.error().Text();
  };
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
