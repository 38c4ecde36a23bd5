// Decoding TOML 1.0 documents into generic values and typed records.
//
//   toml::Value v;
//   if (Error err = toml::Unmarshal(document, &v)) ...
//   EngineConfig c;  // a record declaring kFields (01_vocab/record/record.h)
//   if (Error err = toml::Unmarshal(document, &c)) ...
//
// Tables become Value::Table, arrays and arrays of tables Value::Array,
// integers int64_t, floats double, strings std::string, booleans bool,
// offset date-times qv::Time (in UTC or a fixed zone with the document's
// offset), and local date-times, dates and times LocalDateTime, LocalDate and
// LocalTime. Decoded values hold copies: nothing refers to the document.
//
// A fault in the document gives a DecodeError (02_util/toml/errors.h) with line,
// column and context lines; a redefinition refused by the key tracker gives
// a plain error without position. Strict mode is off.
//
// Typed targets (02_util/toml/type_desc.h lists the C++ types) are filled where the
// document's keys lead; what the document holds must suit the target:
// - A key finds a record field by its TOML key (the tag text before the
//   first comma), else by its declared name; first exactly, then in ASCII
//   lower case, the field declared last winning among names that fold
//   alike. Fields tagged "-" are never filled. Embedded records without a
//   TOML key contribute their fields; null embedded pointers are made.
// - Keys and tables naming no field are skipped (a whole section for a
//   header). UnmarshalStrict reports them all, when nothing else failed, as
//   a StrictMissingError.
// - Integers fill integer fields of every width after a range check
//   ("toml: number 128 does not fit in an int8", "toml: negative number 256
//   does not fit in an uint8", unsigned targets accept 0 to the int64
//   maximum); floats fill float fields (float32 refuses magnitudes beyond
//   its range: "number ... does not fit in a float32"); strings, booleans,
//   arrays and inline tables fill strings, bools, vectors (emptied first),
//   std::arrays (from index 0, extra elements ignored) and maps or records.
//   A mismatch fails with "toml: cannot decode TOML integer into struct
//   field R.F of type T" and the like.
// - Offset date-times fill qv::Time (keeping the offset); local dates and
//   date-times fill qv::Time in the machine's zone, or the local types.
// - Arrays of tables append to vectors or fill std::arrays in turn ("toml:
//   cannot decode array table into std::array<R, 2> at position 2").
// - Pointers (optional, unique_ptr, shared_ptr) are made when the document
//   reaches them; a Value slot takes what the generic road would make.
// - A type with its own text decoder gets the literal's text (the string's
//   content, the number as written) and its error is a DecodeError.
//
// Thread safety: each call is independent; calls may run on any threads.
#ifndef QV_02_UTIL_TOML_DECODER_H_
#define QV_02_UTIL_TOML_DECODER_H_

#include <string_view>
#include <type_traits>

#include "01_vocab/base/error.h"
#include "02_util/toml/type_desc.h"
#include "02_util/toml/value.h"

namespace qv::toml {

// Decodes document into *target. An absent target (or one that holds
// anything but a table) becomes an empty table first; the document's
// definitions are then stored into it. On error the target may hold part of
// the document and should be discarded.
Error Unmarshal(std::string_view document, Value* target);

namespace typed {
Error Unmarshal(std::string_view document, void* target, const TypeDesc* desc, bool strict);
}  // namespace typed

// Decodes document into a typed target (a null target fails). On error the
// target may hold part of the document and should be discarded.
template <class T>
Error Unmarshal(std::string_view document, T* target) {
  static_assert(!std::is_const_v<T>, "cannot decode into a const value");
  return typed::Unmarshal(document, target, typed::DescOf<T>(), false);
}

// The same in strict mode: keys and tables of the document that the target
// has no place for make the decode fail with a StrictMissingError listing
// them all (02_util/toml/errors.h).
template <class T>
Error UnmarshalStrict(std::string_view document, T* target) {
  static_assert(!std::is_const_v<T>, "cannot decode into a const value");
  return typed::Unmarshal(document, target, typed::DescOf<T>(), true);
}

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_DECODER_H_
