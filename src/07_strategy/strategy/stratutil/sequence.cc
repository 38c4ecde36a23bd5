/*
 * Turns sequence keywords into small integers and back through one word table per type. The
 * position in the table is the value itself, so the order of the words must match the constants in
 * the header. Parse treats position 0 as not found.
 */
#include "07_strategy/strategy/stratutil/sequence.h"

#include <string>

#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/text.h"

namespace qv::stratutil {

namespace {
constexpr std::string_view kModes[] = {"", "partial-serial", "full-serial"};
constexpr std::string_view kOperators[] = {"", "and", "or"};

int Lookup(std::string_view text, const std::string_view (&words)[3]) {
  const std::string word = Keyword(text);
  // Starts at 1 because an empty text would match the unset entry at 0. " OR " becomes "or" and
  // gives 2, the value of kOr.
  for (int i = 1; i < 3; ++i) {
    if (word == words[i]) return i;
  }
  return 0;
}
}  // namespace

qv::Result<SequenceMode> SequenceMode::Parse(std::string_view text) {
  const int v = Lookup(text, kModes);
  if (v == 0) return Fail(ErrInvalidSequenceMode);
  return SequenceMode(v);
}

qv::Result<std::string_view> SequenceMode::MarshalText() const {
  // The public constructor accepts any int, so this check also keeps the index inside the table.
  if (value_ != 1 && value_ != 2) return Fail(ErrInvalidSequenceMode);
  return kModes[value_];
}

qv::Error SequenceMode::Validate() const {
  return value_ == 1 || value_ == 2 ? qv::Error() : ErrInvalidSequenceMode;
}

qv::Result<SequenceOperator> SequenceOperator::Parse(std::string_view text) {
  const int v = Lookup(text, kOperators);
  if (v == 0) return Fail(ErrInvalidSequenceOperator);
  return SequenceOperator(v);
}

qv::Result<std::string_view> SequenceOperator::MarshalText() const {
  if (value_ != 1 && value_ != 2) return Fail(ErrInvalidSequenceOperator);
  return kOperators[value_];
}

qv::Error SequenceOperator::Validate() const {
  return value_ == 1 || value_ == 2 ? qv::Error() : ErrInvalidSequenceOperator;
}

}  // namespace qv::stratutil
