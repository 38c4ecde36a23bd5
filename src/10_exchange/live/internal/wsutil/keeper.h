// The contract between a subscription keeper and the subscription client.
//
// A keeper holds the stream subscriptions one connector wants from its
// exchange's WebSocket server and records which of them the server has
// confirmed; it never touches the network. The subscription client
// (sub_client.h) asks it for the messages still owed (Payloads), sends each
// one (Payload) and hands the reply to the payload's confirmation callback.
// Two keepers implement it: SoloSubKeeper (one entry, one message per topic
// text) and GroupedSubKeeper (entries per topic and symbol, one message per
// topic naming many symbols). The connector supplies the message shapes and
// the reading of replies through a formatter and changes the wanted set from
// its event broker hooks.
//
// Thread safety: implementations take calls from any task at once; their
// callbacks run on tasks of their own and may call back into the keeper.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_KEEPER_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_KEEPER_H_

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/time.h"

namespace qv::live::wsutil {

// Every connector keeps this pause between two payloads of one run.
inline constexpr Duration kPayloadPause = 50 * kMillisecond;

// Receives the server's raw JSON reply to a payload sent as a request.
using ConfirmFunc = std::function<void(std::string_view reply)>;
// Runs on every change signal of a keeper, with the keeper's task context.
using ChangeFunc = std::function<void(const Context& ctx)>;

// One message the client owes the server, taken at the moment of sending.
struct PayloadMessage {
  // Absent: nothing is owed any more (or the formatter could not make the
  // message); the client skips the payload without a pause.
  std::optional<nlohmann::ordered_json> message;
  // Set: the message goes out as a request (the client adds its "id") and
  // the reply comes here. Empty: it is written without "id" and the
  // connector confirms by itself from the messages it reads.
  ConfirmFunc confirm;
};

class SubPayloader {
 public:
  virtual ~SubPayloader() = default;
  // The message as the keeper's state stands now; call once, right before
  // sending it.
  virtual PayloadMessage Payload() = 0;
};

// Where a subscription stands in a keeper.
enum class SubState { kAbsent, kPendingSub, kSubscribed, kPendingUnsub };

struct Payloads {
  std::vector<std::shared_ptr<SubPayloader>> list;
  Duration pause{0};  // between two payloads that go out
};

class SubKeeper {
 public:
  virtual ~SubKeeper() = default;

  // Registers fn for every later change signal (registrations are kept for
  // the keeper's life).
  virtual void OnChange(ChangeFunc fn) = 0;
  // Everything owed now: pending subscriptions and pending unsubscriptions.
  virtual wsutil::Payloads Payloads() = 0;
  // The connection was lost: forgets every confirmation (every wanted
  // subscription is owed again) and drops pending unsubscriptions, which the
  // new connection does not hold. Raises no change signal.
  virtual void ResetAll() = 0;
};

}  // namespace qv::live::wsutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_KEEPER_H_
