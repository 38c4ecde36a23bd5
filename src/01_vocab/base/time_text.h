// The digits of the time texts: what the RFC 3339 form of Time and the
// stored form of the databases (04_sql/sqlutil) both read and write.
//
// Thread safety: pure functions.
#ifndef QV_01_VOCAB_BASE_TIME_TEXT_H_
#define QV_01_VOCAB_BASE_TIME_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Appends v in decimal, zero-padded to width digits; a negative v gets a
// "-" before its digits.
void AppendZeroPadded(std::string* out, int64_t v, int width);

// Reads exactly n (at most 9) decimal digits of s at pos.
bool ReadFixedDigits(std::string_view s, std::size_t pos, std::size_t n, int* out);

// Reads the digits of a fraction of a second at *pos (those after the "."),
// moving *pos past them, as nanoseconds; digits after the ninth add
// nothing. Returns how many digits it read.
std::size_t ReadNanoFraction(std::string_view s, std::size_t* pos, int64_t* nanoseconds);

// Whether the fields are a date of the proleptic Gregorian calendar and a
// time of day with seconds 0 to 59.
bool IsValidDateTime(int64_t year, int month, int day, int hour, int minute, int second);

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_TIME_TEXT_H_
