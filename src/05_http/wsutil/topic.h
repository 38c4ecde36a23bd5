// Topic texts of the WebSocket feeds.
//
// Every message on the system's WebSocket feeds names what it is about with a
// topic text: an optional descriptor and "~", an operation, "@" and a dotted
// path, such as "update@engine.state" or
// "sub~update@exchange.live.ticker.BTC_USDT". The descriptor says what the
// message does with the topic ("sub", "unsub", "pub", "drop"); templates
// bound by the server have none and may hold placeholders such as
// "{symbol}" as path segments.
//
// Thread safety: Topic is a plain value; the functions share no mutable
// state and may be called from any thread.
#ifndef QV_05_HTTP_WSUTIL_TOPIC_H_
#define QV_05_HTTP_WSUTIL_TOPIC_H_

#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"

namespace qv::wsutil {

// "invalid topic format".
extern const Error ErrInvalidTopicFormat;

struct Topic {
  std::string Descriptor;         // empty in templates
  std::string Operation;          // "update", "activation", "ping", ...
  std::vector<std::string> Path;  // most general segment first

  // The text form: "op@a.b", led by "descriptor~" when there is one. An
  // empty path prints as the operation and "@".
  std::string String() const;

  friend bool operator==(const Topic&, const Topic&) = default;
};

// Checks the grammar and splits the text; ErrInvalidTopicFormat when the
// text is not a topic. Text after a second "@" is ignored (the last
// character of a path may be "@").
Result<Topic> ParseTopic(std::string_view text);

}  // namespace qv::wsutil

#endif  // QV_05_HTTP_WSUTIL_TOPIC_H_
