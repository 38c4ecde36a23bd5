// Encoding generic values and typed records as TOML 1.0 documents.
//
//   auto text = toml::Marshal(value);  // Result<std::string>
//   auto text = toml::Marshal(config);  // a record declaring kFields
//
// The root must be a table. Within each table the plain key-values come
// first, then the sub-tables, each group in byte order of the keys; every
// sub-table gets a header line of its dotted key path and is preceded by an
// empty line (unless it directly follows its parent's header). Arrays whose
// elements are all tables become arrays of tables; other arrays are written
// inline, their tables as inline tables. Absent table members are left out.
// Nothing is indented.
//
// Numbers given as NumberText are written as TOML integers when the text
// reads as a signed 64-bit integer, else as floats when it reads as a
// double, else (text that is no number) as strings; a number beyond the
// double range such as 1e400 fails. Floats are written without exponent:
// integral values with ".0", others in their shortest form; "nan", "inf" and
// "-inf" for the special values.
//
// A value that TOML cannot represent faithfully fails instead of producing a
// wrong or unreadable document: a number beyond the double range, an absent
// root or array element, a root that is not a table, text that is not
// UTF-8, local values with fields out of range, times outside the years 0 to
// 9999, and nesting beyond the limit.
//
// Typed values (02_util/toml/type_desc.h lists the C++ types) follow the same
// layout, with these rules:
// - Record fields keep their declared order (plain key-values first, then
//   tables, as for maps); maps are written in byte order of their keys,
//   which must be std::string. A field is written under its TOML key, else
//   its declared name; a TOML key made of anything but letters, digits and
//   the characters !#$%&()*+-./:;<=>?@[]^_{|}~ and space does not count.
//   Embedded records without a TOML key contribute their fields in place
//   (the first field of a key wins). Fields tagged "-" and null pointers
//   are left out; a null pointer inside a list stands for its zero value.
// - Tag options after the key: "omitempty" leaves out an empty value (false,
//   zero, empty text, list or map, null pointer, a record whose fields are
//   all empty, a zero time, duration or decimal); "multiline" writes a text
//   as a multi-line string and a list one element per line (indented by two
//   spaces); "inline" writes a record or map as an inline table. A field's
//   Comment() becomes comment lines before it.
// - Integers of every width are written as they are; unsigned values above
//   the int64 maximum fail ("toml: not encoding uint (...) greater than max
//   int64 (...)"). float is written in the shortest form that reads back as
//   the same float. qv::Time values are offset date-times.
// - A type with its own text form (MarshalText, TextCodec: qv::Decimal,
//   qv::Duration) is written as a string; it cannot be the root. std::array
//   and other types without a TOML form fail ("toml: cannot encode value of
//   type array").
//
// Thread safety: each call is independent; calls may run on any threads.
#ifndef QV_02_UTIL_TOML_ENCODER_H_
#define QV_02_UTIL_TOML_ENCODER_H_

#include <ostream>
#include <string>
#include <type_traits>

#include "01_vocab/base/error.h"
#include "02_util/toml/type_desc.h"
#include "02_util/toml/value.h"

namespace qv::toml {

// Tables and arrays nest at most this deep in an encoded value: enough for
// every decodable document (arrays of tables take two levels per key part),
// and small enough to encode within a 1 MiB thread stack in every build.
inline constexpr int kMaxEncodeDepth = 500;

namespace typed {
Result<std::string> Marshal(const void* v, const TypeDesc* desc);
}  // namespace typed

// Values that convert to a generic Value take the generic road.
template <class T>
concept TypedValue = !std::is_convertible_v<const T&, Value>;

// The document text of v.
Result<std::string> Marshal(const Value& v);
template <TypedValue T>
Result<std::string> Marshal(const T& v) {
  return typed::Marshal(&v, typed::DescOf<T>());
}

class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}

  // Encodes v and writes the whole text in one write, only when encoding
  // succeeded. A failing stream gives "toml: cannot write: ...".
  Error Encode(const Value& v) { return Write(Marshal(v)); }
  template <TypedValue T>
  Error Encode(const T& v) {
    return Write(Marshal(v));
  }

 private:
  Error Write(const Result<std::string>& text);

  std::ostream& out_;
};

inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_ENCODER_H_
