/*
 * Turns JSON text into a value or an error, cutting the parser's message before "; last read",
 * which quotes input.
 */
#include "internal/exchange/live/binance/json_reply.h"

namespace qv::binance {

Result<nlohmann::json> ParseReply(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    return Fail(NewError(std::string(what.substr(0, what.find("; last read")))));
  }
}

}  // namespace qv::binance
