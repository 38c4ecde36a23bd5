/*
 * Checks decoding of TOML text into C++ records whose fields are listed in a static kFields table.
 * Each test feeds literal documents to Unmarshal or UnmarshalStrict and compares the filled
 * record, the error text or the error position with fixed values. The small records placed before
 * the tests cover key matching, numeric ranges, types with a text form, containers and pointers.
 * The last test also runs Marshal, so there the encoder and decoder are checked against each
 * other. Many expectations are exact message strings, so rewording an error in the decoder means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "02_util/toml/decoder.h"
#include "02_util/toml/encoder.h"
#include "02_util/toml/errors.h"
#include "02_util/toml/parser.h"
#include "02_util/toml/test_helpers.h"

namespace qv::toml {
namespace {

using record::BaseDecl;
using record::FieldDecl;
using record::Fields;

// Inherited by Keys through BaseDecl, which lets a top-level key reach the base's field without a
// table named Base around it.
struct Base {
  std::string id;
  static constexpr auto kFields = Fields(FieldDecl("ID", "id", &Base::id));
};

struct Leaf {
  int32_t n = 0;
  static constexpr auto kFields = Fields(FieldDecl("N", "n", &Leaf::n).TOML("n"));
};

// One field for each way a key can be tied to a member: a tag that differs from the JSON name, no
// tag at all, two tags that differ in letter case alone, the tag "-", and a record embedded
// through a pointer.
struct Keys : Base {
  std::string tagged;
  std::string plain;
  std::string upper;
  std::string lower;
  std::string hidden;
  std::unique_ptr<Leaf> embedded;
  static constexpr auto kFields = Fields(
      BaseDecl<Keys, Base>("Base"), FieldDecl("Tagged", "json_only", &Keys::tagged).TOML("tag"),
      FieldDecl("Plain", "plain_json", &Keys::plain),
      FieldDecl("Upper", "", &Keys::upper).TOML("Fold"),
      FieldDecl("Lower", "", &Keys::lower).TOML("fold"),
      FieldDecl("Hidden", "hidden", &Keys::hidden).TOML("-"),
      FieldDecl("Embedded", "", &Keys::embedded).Embedded());
};

TEST(UnmarshalTyped, KeysFindFields) {
  Keys k;
  // FOLD equals neither tag exactly, so it is matched without regard to case and lands in lower,
  // the later of the two candidates. Fold is an exact match and goes to upper. The JSON names
  // json_only and hidden find nothing, and the unknown key and section are passed over without an
  // error.
  Error err = Unmarshal(R"(ID = "base"
tag = "by tag"
plain = "by lower-cased name"
FOLD = "folds to the later field"
Fold = "exact"
hidden = "never read"
json_only = "not a TOML key"
n = 4
unknown = 1
[unknown_section]
x = 1
)",
                        &k);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(k.id, "base");
  EXPECT_EQ(k.tagged, "by tag");
  EXPECT_EQ(k.plain, "by lower-cased name");
  EXPECT_EQ(k.upper, "exact");
  EXPECT_EQ(k.lower, "folds to the later field");
  EXPECT_EQ(k.hidden, "");
  ASSERT_TRUE(k.embedded);  // made on the way to its field
  EXPECT_EQ(k.embedded->n, 4);
}

TEST(UnmarshalTyped, StrictModeReportsWhatHasNoPlace) {
  // The document has one key that fits Leaf and three things that do not: the key x, the table t
  // and the array table u.v. The key y inside t adds no entry of its own, because the report for
  // its table covers it; hence three errors and not four.
  const std::string doc = "n = 1\nx = 2\n[t]\ny = 3\n[[u.v]]\n";
  Leaf l;
  ASSERT_FALSE(Unmarshal(doc, &l));  // skipped silently
  EXPECT_EQ(l.n, 1);
  // Strict mode collects the misses and goes on to the end of the document instead of stopping at
  // the first, and it lists them in document order.
  Error err = UnmarshalStrict(doc, &l);
  const auto* missing = err.As<StrictMissingError>();
  ASSERT_NE(missing, nullptr) << err.Text();
  EXPECT_EQ(err.Text(), "strict mode: fields in the document are missing in the target struct");
  ASSERT_EQ(missing->Errors.size(), 3u);
  EXPECT_EQ(missing->Errors[0].Text(), "toml: missing field");
  EXPECT_EQ(missing->Errors[0].Position(), (std::pair<int, int>{2, 1}));
  EXPECT_EQ(missing->Errors[0].Key(), (toml::Key{"x"}));
  EXPECT_EQ(missing->Errors[1].Text(), "toml: missing table");
  EXPECT_EQ(missing->Errors[1].Key(), (toml::Key{"t"}));
  EXPECT_EQ(missing->Errors[2].Position(), (std::pair<int, int>{5, 3}));
  EXPECT_EQ(missing->Errors[2].Key(), (toml::Key{"u", "v"}));
  EXPECT_EQ(missing->String(), missing->Errors[0].String() + "\n---\n" +
                                   missing->Errors[1].String() + "\n---\n" +
                                   missing->Errors[2].String());
  EXPECT_FALSE(UnmarshalStrict("n = 2", &l));
  // A failing decode reports its own error, not the missing keys.
  EXPECT_EQ(UnmarshalStrict("x = 1\nn = 'a'", &l).Text(),
            "toml: cannot store TOML string into a value of kind int32");
}

// One member for each integer and float width plus a few other kinds, so that a one-line document
// can aim at a chosen type. No field has a TOML tag; the documents reach them by lower-cased name,
// as in byint for ByInt.
struct Ints {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string s;
  bool b = false;
  std::array<Leaf, 2> two;
  std::map<int32_t, int32_t> by_int;
  Time t;
  static constexpr auto kFields = Fields(
      FieldDecl("I8", "", &Ints::i8), FieldDecl("I16", "", &Ints::i16),
      FieldDecl("I32", "", &Ints::i32), FieldDecl("I64", "", &Ints::i64),
      FieldDecl("U8", "", &Ints::u8), FieldDecl("U16", "", &Ints::u16),
      FieldDecl("U32", "", &Ints::u32), FieldDecl("U64", "", &Ints::u64),
      FieldDecl("F32", "", &Ints::f32), FieldDecl("F64", "", &Ints::f64),
      FieldDecl("S", "", &Ints::s), FieldDecl("B", "", &Ints::b), FieldDecl("Two", "", &Ints::two),
      FieldDecl("ByInt", "", &Ints::by_int), FieldDecl("T", "", &Ints::t));
};

TEST(UnmarshalTyped, RangesAndMismatches) {
  struct Case {
    std::string doc;
    // The full text of the expected error; an empty string means that the document must decode
    // without one.
    std::string want;
  };
  // Some messages name the field together with its record and namespaces. Renaming Ints or moving
  // it to another namespace changes these expected strings.
  const std::string rec = "qv::toml::{anonymous}::Ints";
  // Integer cases sit one step outside the limits, such as 128 and -129 for int8, whose range is
  // -128 to 127. For float32, 1e39 is beyond the largest finite value of about 3.4028e38 while
  // 3.4e38 is still below it, and infinities are refused as well. The later rows pair TOML kinds
  // with members that cannot hold them, and the last one fails in the number syntax before any
  // member is concerned.
  const Case cases[] = {
      {"i8 = 128", "toml: number 128 does not fit in an int8"},
      {"i8 = -129", "toml: number -129 does not fit in an int8"},
      {"i16 = 32768", "toml: number 32768 does not fit in an int16"},
      {"i32 = -2147483649", "toml: number -2147483649 does not fit in an int32"},
      {"i64 = 9223372036854775807", ""},
      {"u8 = 256", "toml: negative number 256 does not fit in an uint8"},
      {"u8 = -1", "toml: negative number -1 does not fit in an uint8"},
      {"u16 = 65536", "toml: negative number 65536 does not fit in an uint16"},
      {"u32 = 4294967296", "toml: negative number 4294967296 does not fit in an uint32"},
      {"u64 = -1", "toml: negative number -1 does not fit in an uint64"},
      {"u64 = 9223372036854775807", ""},
      {"f32 = 1e39",
       "toml: number 999999999999999939709166371603178586112.000000 does not fit in a float32"},
      {"f32 = -1e39",
       "toml: number -999999999999999939709166371603178586112.000000 does not fit in a float32"},
      {"f32 = inf", "toml: number inf does not fit in a float32"},
      {"f32 = -inf", "toml: number -inf does not fit in a float32"},
      {"f32 = 3.4e38", ""},
      {"s = 1", "toml: cannot decode TOML integer into struct field " + rec + ".S of type string"},
      {"i32 = [1]",
       "toml: cannot decode TOML array into struct field " + rec + ".I32 of type int32"},
      {"f64 = 1",
       "toml: cannot decode TOML integer into struct field " + rec + ".F64 of type float64"},
      {"i32 = 'x'", "toml: cannot store TOML string into a value of kind int32"},
      {"i32 = 1.5", "toml: float cannot be assigned to int32"},
      {"s = true", "toml: cannot assign boolean to a true"},
      {"b = {x = 1}", "toml: cannot store inline table into a value of kind bool"},
      {"s = 1979-05-27T07:32:00Z",
       "toml: cannot decode TOML offset date-time into struct field " + rec + ".S of type string"},
      {"t = 07:32:00",
       "toml: cannot decode TOML local time into struct field " + rec + ".T of type qv::Time"},
      {"[[two]]\n[[two]]\n[[two]]", "toml: cannot decode array table into std::array<" +
                                        std::string("qv::toml::{anonymous}::Leaf") +
                                        ", 2> at position 2"},
      {"[[s]]", "toml: cannot decode array table into a string"},
      {"[byint]\nx = 1", "toml: cannot convert map key of type string to expected type int32"},
      {"[s.x]", "unhandled part: string"},
      {"s.x = 1", "unhandled kv part: string"},
      {"i32 = 01", "toml: leading zero not allowed on decimal number"},
  };
  for (const auto& c : cases) {
    // A new record for each document keeps values set by one case from reaching the next.
    Ints v;
    Error err = Unmarshal(c.doc, &v);
    EXPECT_EQ(err.Text(), c.want) << c.doc;
  }
  Ints v;
  // Unlike the infinities above, nan is accepted for float32. The other two values lie exactly on
  // a limit: -128 is the lowest int8, and 9223372036854775807 is the largest signed 64-bit
  // integer.
  ASSERT_FALSE(Unmarshal("f32 = nan\nu64 = 9223372036854775807\ni8 = -128", &v));
  EXPECT_TRUE(std::isnan(v.f32));
  EXPECT_EQ(v.u64, 9223372036854775807u);
  EXPECT_EQ(v.i8, -128);
  // A null target is reported as an error before anything is stored; the cast is needed to give
  // the null pointer its record type.
  EXPECT_EQ(Unmarshal("i8 = 1", static_cast<Ints*>(nullptr)).Text(),
            "toml: decoding pointer target cannot be nil");
}

TEST(UnmarshalTyped, PositionedMismatches) {
  Ints v;
  Error err = Unmarshal("b = true\ni32 = \"text\"\n", &v);
  const auto* de = err.As<DecodeError>();
  ASSERT_NE(de, nullptr) << err.Text();
  // The position is that of the value and not of its key: in i32 = "text" the opening quote stands
  // in column 7.
  EXPECT_EQ(de->Position(), (std::pair<int, int>{2, 7}));
  // The rendered form shows the lines up to the failing one and underlines the value. Six tildes
  // cover the four letters of text and both quotes.
  EXPECT_EQ(de->String(),
            "1| b = true\n2| i32 = \"text\"\n |       ~~~~~~ cannot store TOML string into a value "
            "of kind int32");
  // The range errors carry no position.
  EXPECT_EQ(Unmarshal("i8 = 300", &v).As<DecodeError>(), nullptr);
}

// Members whose types parse their own text, which the decoder hands them instead of reading into
// their fields.
struct Texts {
  Decimal price;
  Duration wait{};
  LocalDate day;
  static constexpr auto kFields = Fields(FieldDecl("Price", "", &Texts::price).TOML("price"),
                                         FieldDecl("Wait", "", &Texts::wait).TOML("wait"),
                                         FieldDecl("Day", "", &Texts::day).TOML("day"));
};

TEST(UnmarshalTyped, OwnTextDecoders) {
  Texts t;
  // The price has twenty decimals, more than a double can keep, so the check below would fail if
  // the literal passed through floating point on its way. The duration is one minute and thirty
  // seconds, thus 90 seconds.
  ASSERT_FALSE(Unmarshal("price = 0.10000000000000000001\nwait = '1m30s'\nday = 2024-02-29", &t));
  EXPECT_EQ(t.price.String(), "0.10000000000000000001");  // the literal's text, exactly
  EXPECT_EQ(t.wait, 90 * kSecond);
  EXPECT_EQ(t.day, (LocalDate{2024, 2, 29}));
  // The same types also accept a quoted string, so a date can be written as a TOML date or as
  // text.
  ASSERT_FALSE(Unmarshal("price = '42'\nday = '2024-03-01'", &t));
  EXPECT_EQ(t.price, Decimal::FromInt(42));
  EXPECT_EQ(t.day, (LocalDate{2024, 3, 1}));

  Error err = Unmarshal("\nwait = 'soon'", &t);
  const auto* de = err.As<DecodeError>();
  ASSERT_NE(de, nullptr) << err.Text();
  EXPECT_EQ(de->Position(), (std::pair<int, int>{2, 8}));
  EXPECT_TRUE(err.Is(ErrInvalidDuration)) << err.Text();
  err = Unmarshal("price = true", &t);
  ASSERT_NE(err.As<DecodeError>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<DecodeError>()->Position(), (std::pair<int, int>{1, 9}));
}

struct Cell {
  int32_t n = 0;
  std::map<std::string, int32_t> tags;
  static constexpr auto kFields =
      Fields(FieldDecl("N", "", &Cell::n), FieldDecl("Tags", "", &Cell::tags));
};

// The first three members start with values other than zero, so that the test can tell an element
// that was overwritten from one that was left alone.
struct Lists {
  std::vector<int32_t> l{9, 9, 9};
  std::array<int32_t, 2> a{7, 7};
  std::array<int32_t, 3> b{7, 7, 7};
  std::vector<std::optional<Leaf>> items;
  std::array<Cell, 2> pair;
  std::map<std::string, Leaf> by_name;
  std::map<std::string, std::vector<int64_t>> series;
  std::shared_ptr<Leaf> shared;
  Value any;
  Time when;
  Time midnight;
  Time wall;
  static constexpr auto kFields =
      Fields(FieldDecl("L", "", &Lists::l), FieldDecl("A", "", &Lists::a),
             FieldDecl("B", "", &Lists::b), FieldDecl("Items", "", &Lists::items),
             FieldDecl("Pair", "", &Lists::pair), FieldDecl("ByName", "", &Lists::by_name),
             FieldDecl("Series", "", &Lists::series), FieldDecl("Shared", "", &Lists::shared),
             FieldDecl("Any", "", &Lists::any), FieldDecl("When", "", &Lists::when),
             FieldDecl("Midnight", "", &Lists::midnight), FieldDecl("Wall", "", &Lists::wall));
};

TEST(UnmarshalTyped, ContainersPointersAndTimes) {
  Lists v;
  // Dotted keys, inline tables, table headers and array tables are mixed on purpose. The header
  // [pair.tags] applies to the newest element of pair, here the first one, because the second
  // [[pair]] comes after it.
  Error err = Unmarshal(R"(l = [1, 2]
a = [1, 2, 3]
b = [1]
when = 1979-05-27T07:32:00-07:00
midnight = 1979-05-27
wall = 1979-05-27T07:32:00
series = {btc = [1, 2], eth = []}
shared.n = 3
any = [1, 'two', {three = 3.0}]

[[items]]
n = 1
[[items]]
n = 2

[[pair]]
n = 10
[pair.tags]
x = 1
[[pair]]
n = 20

[byname.x]
n = 5
[byname.y]
n = 6
)",
                        &v);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.l, (std::vector<int32_t>{1, 2}));  // emptied first
  // The source has three elements for two places; the surplus 3 is dropped without an error. An
  // array table with too many elements is treated differently and fails, as the three [[two]]
  // headers in RangesAndMismatches show.
  EXPECT_EQ(v.a, (std::array<int32_t, 2>{1, 2}));
  // A source shorter than the fixed array sets the leading elements and leaves the others as they
  // were, so the two sevens remain.
  EXPECT_EQ(v.b, (std::array<int32_t, 3>{1, 7, 7}));
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[1]->n, 2);
  EXPECT_EQ(v.pair[0].n, 10);
  EXPECT_EQ(v.pair[0].tags, (std::map<std::string, int32_t>{{"x", 1}}));
  EXPECT_EQ(v.pair[1].n, 20);
  EXPECT_EQ(v.by_name.at("y").n, 6);
  EXPECT_EQ(v.series.at("btc"), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(v.series.at("eth").empty());
  ASSERT_TRUE(v.shared);
  EXPECT_EQ(v.shared->n, 3);
  EXPECT_EQ(v.any, Value(Value::Array{1, "two", Value::Table{{"three", 3.0}}}));
  EXPECT_EQ(v.when.OffsetSeconds(), -7 * 3600);
  // 07:32 at seven hours behind UTC is the instant 14:32 UTC. Equality compares instants, which is
  // why the offset is checked on its own in the line before.
  EXPECT_EQ(v.when, Time::FromCivil(1979, 5, 27, 14, 32, 0, 0));
  // A date without a time becomes midnight in the local time zone, and a date-time without an
  // offset is likewise read as local time.
  EXPECT_EQ(v.midnight, Time::FromCivil(1979, 5, 27, 0, 0, 0, 0, Location::Local()));
  EXPECT_EQ(v.wall, Time::FromCivil(1979, 5, 27, 7, 32, 0, 0, Location::Local()));
}

struct Row {
  std::array<Cell, 2> pair;
  static constexpr auto kFields = Fields(FieldDecl("Pair", "", &Row::pair).TOML("pair"));
};

// The list may move its rows when it grows, while the pointer member gets a record of its own
// during decoding. Both lead to a fixed array that has to be filled from index 0.
struct Rows {
  std::vector<Row> list;
  std::unique_ptr<Row> one;
  static constexpr auto kFields = Fields(FieldDecl("List", "", &Rows::list).TOML("rows"),
                                         FieldDecl("One", "", &Rows::one).TOML("one"));
};

TEST(UnmarshalTyped, ArrayTablesIntoFixedArraysOfNewValues) {
  // The list's first storage is freed when it grows and may then hold the
  // record made for "one": its array starts afresh all the same.
  Rows r;
  // Two pair tables fill the first row, then a second row begins with its own count. [[one.pair]]
  // comes between, and the following [[rows.pair]] must still return to the second row and take
  // its place 0. The closing [rows.pair.tags] belongs to that same element, so t = 5 is expected
  // next to n = 4.
  Error err = Unmarshal(
      "[[rows]]\n[[rows.pair]]\nn = 1\n[[rows.pair]]\nn = 2\n[[rows]]\n[[one.pair]]\nn = 3\n"
      "[[rows.pair]]\nn = 4\n[rows.pair.tags]\nt = 5",
      &r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(r.list.size(), 2u);
  EXPECT_EQ(r.list[0].pair[1].n, 2);
  EXPECT_EQ(r.list[1].pair[0].n, 4);
  EXPECT_EQ(r.list[1].pair[0].tags.at("t"), 5);
  ASSERT_TRUE(r.one);
  EXPECT_EQ(r.one->pair[0].n, 3);
}

struct Deep {
  Value any;
  static constexpr auto kFields = Fields(FieldDecl("Any", "", &Deep::any).TOML("any"));
};

TEST(UnmarshalTyped, DeepestDocumentsRoundTripThroughRecordsOnASmallStack) {
  for (const std::string& doc : testing::DeepestDocuments("any")) {
    // Decoding, encoding and comparing all run on the small stack, and d and again are destroyed
    // there too, so deep recursion in any of these steps shows up here. A failed ASSERT leaves the
    // lambda alone, not the whole test.
    ASSERT_TRUE(testing::RunOnStack(testing::kSmallStack, [&] {
      Deep d;
      Error err = Unmarshal(doc, &d);
      ASSERT_FALSE(err) << err.Text();
      auto text = Marshal(d);
      ASSERT_TRUE(text) << text.error().Text();
      Deep again;
      err = Unmarshal(*text, &again);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(again.any == d.any);

      // Values nested beyond the encoder's limit are refused.
      Value* at = &d.any;
      // Each turn puts a one-element array in the current slot and steps into that element, giving
      // 100000 levels. The pointer stays valid because an outer array is not touched again once
      // the loop has moved inside it.
      for (int i = 0; i < 100000; i++) {
        *at = Value::Array{Value()};
        at = &at->GetIf<Value::Array>()->back();
      }
      EXPECT_EQ(Marshal(d).error().Text(),
                "toml: cannot encode values nested deeper than 500 levels");
    }));
  }
}

}  // namespace
}  // namespace qv::toml
