// The stream side of the custom exchange connector (internal to the
// package; exchange.h describes the protocol).
#ifndef QV_10_EXCHANGE_LIVE_CUSTOM_STREAM_H_
#define QV_10_EXCHANGE_LIVE_CUSTOM_STREAM_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "03_log/logutil/logger.h"
#include "06_records/exchutil/events.h"
#include "10_exchange/live/custom/exchange.h"
#include "10_exchange/live/internal/wsutil/solo_keeper.h"
#include "10_exchange/live/internal/wsutil/sub_client.h"

namespace qv::custom {

// The stream's parts, set up together by Init and taken down by Close.
struct Exchange::Stream {
  std::shared_ptr<live::wsutil::SoloSubKeeper> keeper;
  std::unique_ptr<live::wsutil::SubClient> client;
  std::vector<exchutil::Unsubscribe> hooks;  // in registration order
};

// {"topic": "sub~<topic>"} and {"topic": "unsub~<topic>"}; a reply confirms
// when its "success" is true, a non-zero number or a text that reads true
// ("true", "t", "1" in any letter case), else it is logged as a warning.
class WsFormatter final : public live::wsutil::SoloSubFormatter {
 public:
  explicit WsFormatter(logutil::Logger log) : log_(std::move(log)) {}

  bool ConfirmSub(std::string_view topic, std::string_view reply) override;
  bool ConfirmUnsub(std::string_view topic, std::string_view reply) override;
  std::optional<nlohmann::ordered_json> SubMessage(std::string_view topic) override;
  std::optional<nlohmann::ordered_json> UnsubMessage(std::string_view topic) override;

 private:
  bool Confirm(std::string_view topic, std::string_view reply) const;

  logutil::Logger log_;
};

// "update@" and the path joined by ".".
std::string NewWsTopic(std::vector<std::string> path);

}  // namespace qv::custom

#endif  // QV_10_EXCHANGE_LIVE_CUSTOM_STREAM_H_
