// Records of the Telegram client: its settings and the messages that a
// matcher collected.
#ifndef QV_05_HTTP_TELEGRAM_MATCH_H_
#define QV_05_HTTP_TELEGRAM_MATCH_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "02_util/txtmatch/pattern.h"

namespace qv::telegram {

// The pattern group that tests the message text.
inline constexpr txtmatch::PatternGroupKey kMessageGroup = 1;

// The bot's settings. The token is a secret: it is never logged or shown.
struct Config {
  std::string Token;

  friend bool operator==(const Config&, const Config&) = default;
};

// {"token"}.
void to_json(nlohmann::json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

// One incoming text message that a matcher collected.
struct Match {
  std::string pattern;   // the pattern that matched the text
  std::string message;   // the message text
  std::string username;  // the sender, without the at sign
  int64_t chatroom = 0;  // the chat id

  // The text that group kMessageGroup tests; empty for any other group.
  std::string_view Text(txtmatch::PatternGroupKey group) const {
    return group == kMessageGroup ? std::string_view(message) : std::string_view();
  }
  void SetPattern(txtmatch::PatternGroupKey group, const std::string& source) {
    if (group == kMessageGroup) pattern = source;
  }

  friend bool operator==(const Match&, const Match&) = default;
};

// {"pattern","message","username","chatroom"}. Reading takes missing
// members as empty and throws nlohmann's type error on a wrong type, which
// the decoding entry point turns into its error value.
void to_json(nlohmann::ordered_json& j, const Match& m);
void to_json(nlohmann::json& j, const Match& m);
void from_json(const nlohmann::json& j, Match& m);

}  // namespace qv::telegram

#endif  // QV_05_HTTP_TELEGRAM_MATCH_H_
