// What every node of a strategy run may use, tools and outcomes alike: the
// market and account data of the run's symbol, the run's context and its
// context data, the shared HTTP client and the Telegram access. The tool
// input (tool/input.h) and the outcome input (outcome/input.h) extend it.
//
// Every exchange request is made for the run's symbol with the run's
// current context, so the run's deadline bounds it; failures come back as
// they are, never retried or logged.
//
// Thread safety: an input belongs to the one task that runs its strategy.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_RUN_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_RUN_INPUT_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/ticker.h"
#include "06_records/exchutil/options.h"
#include "06_records/exchutil/records.h"
#include "07_strategy/strategy/stratutil/context_string.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/stratutil/value.h"

namespace qv::httpclient {
class Client;
}
namespace qv::telegram {
class Telegram;
}

namespace qv::stratutil {

class RunInput {
 public:
  virtual ~RunInput() = default;

  // The active exchange's account data, asked anew at each call.
  virtual Result<exchutil::AccountInfo> AccountInfo() = 0;
  // The position of the symbol's base asset (quantity 0 for an asset the
  // exchange does not list), asked anew at each call.
  virtual Result<exchutil::Position> BasePosition() = 0;
  // The run's context: cancellation, deadline and the context-data tree.
  virtual qv::Context Context() const = 0;
  // FromContext of the run's current context.
  virtual std::optional<Value> ContextData(std::string_view path) const = 0;
  // The process's shared HTTP client.
  virtual std::shared_ptr<httpclient::Client> HTTPClient() const = 0;
  // The exchange's orders of the run's symbol (the options' own symbol is
  // ignored), in the order given.
  virtual Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& options) = 0;
  // As BasePosition, for the symbol's quote asset.
  virtual Result<exchutil::Position> QuotePosition() = 0;
  // Stores value at the node's path ("tools" or "outcomes", the context id
  // and the key, joined by ".").
  virtual void SetContextData(const ContextID& id, std::string_view key, Value value) = 0;
  virtual asset::Symbol Symbol() const = 0;
  // The active configuration's Telegram client, or 424 "telegram is not
  // configured".
  virtual Result<std::shared_ptr<telegram::Telegram>> Telegram() = 0;
  // The symbol's ticker, asked anew at each call.
  virtual Result<chartutil::Ticker> Ticker() = 0;
};

// A setter that publishes into in's context data (SetContextData).
ContextSetter SetterOf(RunInput& in);
// A lookup of in's context data, for filling context strings.
ContextLookup LookupOf(const RunInput& in);

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_RUN_INPUT_H_
