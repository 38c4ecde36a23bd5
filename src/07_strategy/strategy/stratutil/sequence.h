// The keywords of sequences, shared by the sequence tool and the sequence
// outcome: the mode ("partial-serial" stops once the outcome is settled,
// "full-serial" runs every node) and the operator ("and", "or") with its
// combination step Run, and the run of a sequence over both. 0 is the unset
// value of both keywords and is invalid.
//
// Thread safety: values.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_SEQUENCE_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_SEQUENCE_H_

#include <cstddef>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::stratutil {

class SequenceMode {
 public:
  constexpr SequenceMode() = default;
  constexpr explicit SequenceMode(int value) : value_(value) {}

  // Trimmed and lower-cased, the text must be a keyword exactly; otherwise
  // ErrInvalidSequenceMode.
  static qv::Result<SequenceMode> Parse(std::string_view text);
  // The keyword; ErrInvalidSequenceMode for any other value.
  qv::Result<std::string_view> MarshalText() const;
  // Nothing for 1 and 2, else ErrInvalidSequenceMode.
  qv::Error Validate() const;

  constexpr int value() const { return value_; }
  friend constexpr bool operator==(SequenceMode, SequenceMode) = default;

 private:
  int value_ = 0;
};

inline constexpr SequenceMode kPartialSerial{1};
inline constexpr SequenceMode kFullSerial{2};

class SequenceOperator {
 public:
  constexpr SequenceOperator() = default;
  constexpr explicit SequenceOperator(int value) : value_(value) {}

  // As SequenceMode, with ErrInvalidSequenceOperator.
  static qv::Result<SequenceOperator> Parse(std::string_view text);
  qv::Result<std::string_view> MarshalText() const;
  qv::Error Validate() const;

  struct Step {
    bool result = false;   // the combined result so far
    bool settled = false;  // no later node can change it
  };
  // Combines the result so far with the next node's permit: "and" gives
  // both and settles once false; "or" gives either and settles once true;
  // any other value gives false, settled.
  constexpr Step Run(bool so_far, bool next) const {
    switch (value_) {
      case 1: {
        const bool r = so_far && next;
        return {r, !r};
      }
      case 2: {
        const bool r = so_far || next;
        return {r, r};
      }
      default:
        return {false, true};
    }
  }

  // The step of the first node: its permit alone, settled as Run would
  // settle it ("and" once false, "or" once true).
  constexpr Step Start(bool first) const { return Run(value_ == 1, first); }

  constexpr int value() const { return value_; }
  friend constexpr bool operator==(SequenceOperator, SequenceOperator) = default;

 private:
  int value_ = 0;
};

inline constexpr SequenceOperator kAnd{1};
inline constexpr SequenceOperator kOr{2};

// Runs a sequence of n nodes in order: next(i) runs node i and gives its
// result, which op combines with the results before it; under
// partial-serial the run stops once the combined result is settled. Returns
// the combined result (false for no nodes).
template <class Next>
bool RunSequence(std::size_t n, SequenceOperator op, SequenceMode mode, Next next) {
  bool result = false;
  for (std::size_t i = 0; i < n; ++i) {
    const bool value = next(i);
    const SequenceOperator::Step step = i == 0 ? op.Start(value) : op.Run(result, value);
    result = step.result;
    if (step.settled && mode != kFullSerial) break;
  }
  return result;
}

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_SEQUENCE_H_
