// Identifiers.
//
// Record ids are 20 characters: 12 bytes (4-byte big-endian Unix seconds,
// 3-byte machine id, 2-byte process id, 3-byte counter starting at a random
// value) in lower-case base32hex ("0-9a-v"), so they sort by creation time.
// Instance ids are random letters and digits from the secure random source.
//
// Thread safety: all functions may be called from any thread.
#ifndef QV_01_VOCAB_BASE_IDS_H_
#define QV_01_VOCAB_BASE_IDS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "01_vocab/base/time.h"

namespace qv {

// A new 20-character sortable id.
std::string NewSortableID();
// The sortable id that NewSortableID would make at time t (for tests).
std::string NewSortableIDAt(const Time& t);
// Whether text has the form of a sortable id.
bool IsSortableID(std::string_view text);
// The creation time encoded in a sortable id (zero time when malformed).
Time SortableIDTime(std::string_view id);

// n random letters (both cases) and digits, without modulo bias.
std::string RandomAlphanumeric(std::size_t n);
// Fills buf with bytes from the secure random source.
void SecureRandomBytes(void* buf, std::size_t n);

}  // namespace qv

#endif  // QV_01_VOCAB_BASE_IDS_H_
