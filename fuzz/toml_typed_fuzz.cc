// TOML documents decoded into records, in plain and strict mode. A record
// that decodes and encodes must decode from its own text, and encode to the
// same text again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "02_util/toml/decoder.h"
#include "02_util/toml/encoder.h"
#include "fuzz/fuzz_support.h"

namespace {

using qv::record::BaseDecl;
using qv::record::FieldDecl;
using qv::record::Fields;
namespace toml = qv::toml;

// Doc holds this record by value, in a vector, a map, an optional and both smart pointers, and
// Fixed holds it in an array, so a field added here is tried in each of those places.
struct Leaf {
  int32_t n = 0;
  std::string s;
  std::map<std::string, int64_t> tags;
  // The text before the first comma is the key and what follows are options, so "s,multiline" is
  // key s with multiline set.
  static constexpr auto kFields = Fields(FieldDecl("N", "", &Leaf::n).TOML("n"),
                                         FieldDecl("S", "", &Leaf::s).TOML("s,multiline"),
                                         FieldDecl("Tags", "", &Leaf::tags).TOML("tags,inline"));
};

struct Base {
  std::string name;
  static constexpr auto kFields = Fields(FieldDecl("Name", "", &Base::name).TOML("name"));
};

struct Doc : Base {
  // The integers differ in width and sign so that one number can fit some and not others: 300 fits
  // i16 but neither i8 nor u8.
  int8_t i8 = 0;
  int16_t i16 = 0;
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  // Decoding may round here, as 0.1 has no exact float. The round trip starts from the value
  // already rounded, so digits lost from the input are not a failure.
  float f32 = 0;
  double f64 = 0;
  bool b = false;
  qv::Decimal price;
  qv::Duration wait{};
  qv::Time when;
  toml::LocalDate day;
  toml::LocalTime clock;
  toml::LocalDateTime wall;
  std::vector<int32_t> ints;
  std::vector<std::string> texts;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> by_name;
  std::map<std::string, std::vector<double>> series;
  std::optional<Leaf> maybe;
  std::unique_ptr<Leaf> owned;
  std::shared_ptr<Leaf> shared;
  // TOML has no null, so an empty element has no plain text form here, whereas an empty maybe can
  // be left out with its key.
  std::vector<std::optional<Leaf>> holes;
  toml::Value any;
  Leaf inline_leaf;
  Leaf flat;
  // U8 to U64 set no TOML key and so rely on the library's default naming.
  static constexpr auto kFields =
      Fields(BaseDecl<Doc, Base>("Base"), FieldDecl("I8", "", &Doc::i8).TOML("i8,omitempty"),
             FieldDecl("I16", "", &Doc::i16).TOML("i16"), FieldDecl("U8", "", &Doc::u8),
             FieldDecl("U32", "", &Doc::u32), FieldDecl("I64", "", &Doc::i64),
             FieldDecl("U64", "", &Doc::u64), FieldDecl("F32", "", &Doc::f32).TOML("f32"),
             FieldDecl("F64", "", &Doc::f64).TOML("f64"), FieldDecl("B", "", &Doc::b).TOML("b"),
             FieldDecl("Price", "", &Doc::price).TOML("price,omitempty"),
             FieldDecl("Wait", "", &Doc::wait).TOML("wait"),
             FieldDecl("When", "", &Doc::when).TOML("when").Comment("a comment\nof two lines"),
             FieldDecl("Day", "", &Doc::day).TOML("day"),
             FieldDecl("Clock", "", &Doc::clock).TOML("clock"),
             FieldDecl("Wall", "", &Doc::wall).TOML("wall"),
             FieldDecl("Ints", "", &Doc::ints).TOML("ints,multiline"),
             FieldDecl("Texts", "", &Doc::texts).TOML("texts"),
             FieldDecl("Leaves", "", &Doc::leaves).TOML("leaves"),
             FieldDecl("ByName", "", &Doc::by_name).TOML("by_name"),
             FieldDecl("Series", "", &Doc::series).TOML("series,omitempty"),
             FieldDecl("Maybe", "", &Doc::maybe).TOML("maybe"),
             FieldDecl("Owned", "", &Doc::owned).TOML("owned"),
             FieldDecl("Shared", "", &Doc::shared).TOML("shared"),
             FieldDecl("Holes", "", &Doc::holes).TOML("holes"),
             FieldDecl("Any", "", &Doc::any).TOML("any"),
             FieldDecl("Inline", "", &Doc::inline_leaf).TOML("inline,inline"),
             FieldDecl("Flat", "", &Doc::flat).Embedded());
};

// Fixed-size arrays decode but have no encoding; decoded for the decoder's
// sake only.
struct Fixed {
  // The lengths are fixed while the input's are not: pair = [1, 2, 3] brings one element more than
  // fits.
  std::array<int64_t, 2> pair{};
  std::array<Leaf, 2> cells;
  std::array<std::string, 1> one;
  static constexpr auto kFields = Fields(FieldDecl("Pair", "", &Fixed::pair).TOML("pair"),
                                         FieldDecl("Cells", "", &Fixed::cells).TOML("cells"),
                                         FieldDecl("One", "", &Fixed::one).TOML("one"));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, data[0] would be read past the end and size - 1 would wrap to a huge length.
  if (size == 0) return 0;
  // The first byte chooses strict mode.
  bool strict = (data[0] & 1) != 0;
  // The mode byte is not part of the document: "1i16 = 5" decodes "i16 = 5" in strict mode, since
  // '1' is 0x31 and odd.
  std::string_view doc = qv::fuzz::AsText(data + 1, size - 1);

  // A document that fails here still goes on to Doc, and err is then overwritten.
  Fixed fixed;
  qv::Error err = strict ? toml::UnmarshalStrict(doc, &fixed) : toml::Unmarshal(doc, &fixed);
  (void)err.Text();

  Doc d;
  err = strict ? toml::UnmarshalStrict(doc, &d) : toml::Unmarshal(doc, &d);
  // Rejecting a document is a valid outcome, so only a record that decoded without error goes on
  // to the round trip.
  if (err) {
    (void)err.Text();
    return 0;
  }
  // Some decoded records have no encoding (a map key that no TOML key can
  // be, say); those must fail cleanly.
  auto text = toml::Marshal(d);
  if (!text) return 0;
  Doc again;
  // The text is read back in plain mode whichever mode took the input, and into a fresh record, so
  // no value left from d can stand in for a lost one.
  if (qv::Error e = toml::Unmarshal(*text, &again)) {
    qv::fuzz::Fail("an encoded record does not decode", e.Text() + "\n" + *text);
  }
  auto second = toml::Marshal(again);
  // Unlike the first encoding, this one may not fail, because its record came from encoded text.
  // Fail must not return, as the next line dereferences second.
  if (!second) qv::fuzz::Fail("a re-decoded record does not encode", second.error().Text());
  // Comparing texts instead of records lets a NaN, which is unequal to itself, pass as unchanged,
  // and Doc needs no equality operator.
  if (*second != *text)
    qv::fuzz::Fail("record encoding is not stable", *text + "\n----\n" + *second);
  return 0;
}
