/*
 * Parses through jsonutil and rebuilds a failure from its text before "; last read", dropping the
 * rest.
 */
#include "10_exchange/live/binance/json_reply.h"

#include "02_util/jsonutil/parse.h"

namespace qv::binance {

Result<nlohmann::json> ParseReply(std::string_view text) {
  auto j = jsonutil::ParseChecked(text);
  if (!j) {
    std::string what = j.error().Text();
    return Fail(NewError(what.substr(0, what.find("; last read"))));
  }
  return j;
}

}  // namespace qv::binance
