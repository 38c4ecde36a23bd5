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

struct Leaf {
  int32_t N = 0;
  std::string S;
  std::map<std::string, int64_t> Tags;
  static constexpr auto kFields = Fields(FieldDecl("N", "", &Leaf::N).TOML("n"),
                                         FieldDecl("S", "", &Leaf::S).TOML("s,multiline"),
                                         FieldDecl("Tags", "", &Leaf::Tags).TOML("tags,inline"));
};

struct Base {
  std::string Name;
  static constexpr auto kFields = Fields(FieldDecl("Name", "", &Base::Name).TOML("name"));
};

struct Doc : Base {
  int8_t I8 = 0;
  int16_t I16 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  qv::Decimal Price;
  qv::Duration Wait{};
  qv::Time When;
  toml::LocalDate Day;
  toml::LocalTime Clock;
  toml::LocalDateTime Wall;
  std::vector<int32_t> Ints;
  std::vector<std::string> Texts;
  std::vector<Leaf> Leaves;
  std::map<std::string, Leaf> ByName;
  std::map<std::string, std::vector<double>> Series;
  std::optional<Leaf> Maybe;
  std::unique_ptr<Leaf> Owned;
  std::shared_ptr<Leaf> Shared;
  std::vector<std::optional<Leaf>> Holes;
  toml::Value Any;
  Leaf Inline;
  Leaf Flat;
  static constexpr auto kFields =
      Fields(BaseDecl<Doc, Base>("Base"), FieldDecl("I8", "", &Doc::I8).TOML("i8,omitempty"),
             FieldDecl("I16", "", &Doc::I16).TOML("i16"), FieldDecl("U8", "", &Doc::U8),
             FieldDecl("U32", "", &Doc::U32), FieldDecl("I64", "", &Doc::I64),
             FieldDecl("U64", "", &Doc::U64), FieldDecl("F32", "", &Doc::F32).TOML("f32"),
             FieldDecl("F64", "", &Doc::F64).TOML("f64"), FieldDecl("B", "", &Doc::B).TOML("b"),
             FieldDecl("Price", "", &Doc::Price).TOML("price,omitempty"),
             FieldDecl("Wait", "", &Doc::Wait).TOML("wait"),
             FieldDecl("When", "", &Doc::When).TOML("when").Comment("a comment\nof two lines"),
             FieldDecl("Day", "", &Doc::Day).TOML("day"),
             FieldDecl("Clock", "", &Doc::Clock).TOML("clock"),
             FieldDecl("Wall", "", &Doc::Wall).TOML("wall"),
             FieldDecl("Ints", "", &Doc::Ints).TOML("ints,multiline"),
             FieldDecl("Texts", "", &Doc::Texts).TOML("texts"),
             FieldDecl("Leaves", "", &Doc::Leaves).TOML("leaves"),
             FieldDecl("ByName", "", &Doc::ByName).TOML("by_name"),
             FieldDecl("Series", "", &Doc::Series).TOML("series,omitempty"),
             FieldDecl("Maybe", "", &Doc::Maybe).TOML("maybe"),
             FieldDecl("Owned", "", &Doc::Owned).TOML("owned"),
             FieldDecl("Shared", "", &Doc::Shared).TOML("shared"),
             FieldDecl("Holes", "", &Doc::Holes).TOML("holes"),
             FieldDecl("Any", "", &Doc::Any).TOML("any"),
             FieldDecl("Inline", "", &Doc::Inline).TOML("inline,inline"),
             FieldDecl("Flat", "", &Doc::Flat).Embedded());
};

// Fixed-size arrays decode but have no encoding; decoded for the decoder's
// sake only.
struct Fixed {
  std::array<int64_t, 2> Pair{};
  std::array<Leaf, 2> Cells;
  std::array<std::string, 1> One;
  static constexpr auto kFields = Fields(FieldDecl("Pair", "", &Fixed::Pair).TOML("pair"),
                                         FieldDecl("Cells", "", &Fixed::Cells).TOML("cells"),
                                         FieldDecl("One", "", &Fixed::One).TOML("one"));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses strict mode.
  bool strict = (data[0] & 1) != 0;
  std::string_view doc = qv::fuzz::AsText(data + 1, size - 1);

  Fixed fixed;
  qv::Error err = strict ? toml::UnmarshalStrict(doc, &fixed) : toml::Unmarshal(doc, &fixed);
  (void)err.Text();

  Doc d;
  err = strict ? toml::UnmarshalStrict(doc, &d) : toml::Unmarshal(doc, &d);
  if (err) {
    (void)err.Text();
    return 0;
  }
  // Some decoded records have no encoding (a map key that no TOML key can
  // be, say); those must fail cleanly.
  auto text = toml::Marshal(d);
  if (!text) return 0;
  Doc again;
  if (qv::Error e = toml::Unmarshal(*text, &again)) {
    qv::fuzz::Fail("an encoded record does not decode", e.Text() + "\n" + *text);
  }
  auto second = toml::Marshal(again);
  if (!second) qv::fuzz::Fail("a re-decoded record does not encode", second.error().Text());
  if (*second != *text)
    qv::fuzz::Fail("record encoding is not stable", *text + "\n----\n" + *second);
  return 0;
}
