// Decoding TOML 1.0 documents into generic values.
//
//   toml::Value v;
//   if (Error err = toml::Unmarshal(document, &v)) ...
//
// Tables become Value::Table, arrays and arrays of tables Value::Array,
// integers int64_t, floats double, strings std::string, booleans bool,
// offset date-times qv::Time (in UTC or a fixed zone with the document's
// offset), and local date-times, dates and times LocalDateTime, LocalDate and
// LocalTime. Decoded values hold copies: nothing refers to the document.
//
// A fault in the document gives a DecodeError (toml/errors.h) with line,
// column and context lines; a redefinition refused by the key tracker gives
// a plain error without position. Strict mode is off.
//
// Thread safety: each call is independent; calls may run on any threads.
#ifndef QV_TOML_DECODER_H_
#define QV_TOML_DECODER_H_

#include <string_view>

#include "base/error.h"
#include "toml/value.h"

namespace qv::toml {

// Decodes document into *target. An absent target (or one that holds
// anything but a table) becomes an empty table first; the document's
// definitions are then stored into it. On error the target may hold part of
// the document and should be discarded.
Error Unmarshal(std::string_view document, Value* target);

}  // namespace qv::toml

#endif  // QV_TOML_DECODER_H_
