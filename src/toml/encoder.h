// Encoding generic values as TOML 1.0 documents.
//
//   auto text = toml::Marshal(value);  // Result<std::string>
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
// Thread safety: each call is independent; calls may run on any threads.
#ifndef QV_TOML_ENCODER_H_
#define QV_TOML_ENCODER_H_

#include <ostream>
#include <string>

#include "base/error.h"
#include "toml/value.h"

namespace qv::toml {

// Tables and arrays nest at most this deep in an encoded value.
inline constexpr int kMaxEncodeDepth = 4000;

class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}

  // Encodes v and writes the whole text in one write, only when encoding
  // succeeded. A failing stream gives "toml: cannot write: ...".
  Error Encode(const Value& v);

 private:
  std::ostream& out_;
};

inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

// The document text of v.
Result<std::string> Marshal(const Value& v);

}  // namespace qv::toml

#endif  // QV_TOML_ENCODER_H_
