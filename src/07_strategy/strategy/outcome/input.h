// What an outcome may use during one strategy run: everything a node of a
// run may use (stratutil::RunInput) plus placing and cancelling orders. The
// strategy runner implements it with one object per run, starting from the
// context the tools left, so outcomes read what the tools published; tests
// use outcometest::FakeInput.
//
// SetContextData stores at "outcomes", the context id and the key.
//
// Thread safety: an Input belongs to the one task that runs its strategy.
#ifndef QV_07_STRATEGY_STRATEGY_OUTCOME_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_OUTCOME_INPUT_H_

#include "01_vocab/base/error.h"
#include "06_records/exchutil/options.h"
#include "06_records/exchutil/records.h"
#include "07_strategy/strategy/stratutil/run_input.h"

namespace qv::outcome {

class Input : public stratutil::RunInput {
 public:
  // Cancels the order of the options' id on the run's symbol (the options'
  // own symbol is ignored).
  virtual qv::Error CancelOrder(const exchutil::CancelOptions& options) = 0;
  // Places an order of the options' side, quantity, price and manual flag
  // on the run's symbol (the options' own symbol is ignored); the
  // exchange's order, or its error.
  virtual Result<exchutil::Order> PlaceOrder(const exchutil::PlaceOrderOptions& options) = 0;
};

}  // namespace qv::outcome

#endif  // QV_07_STRATEGY_STRATEGY_OUTCOME_INPUT_H_
