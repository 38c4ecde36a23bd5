// The "type" keywords of the 23 tool kinds.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_KINDS_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_KINDS_H_

#include <array>
#include <string_view>

namespace qv::tool::kind {

// Overlay indicators.
inline constexpr std::string_view kSMA = "sma";
inline constexpr std::string_view kWMA = "wma";
inline constexpr std::string_view kEMA = "ema";
inline constexpr std::string_view kDEMA = "dema";
inline constexpr std::string_view kHMA = "hma";
inline constexpr std::string_view kBB = "bb";
// Oscillators.
inline constexpr std::string_view kROC = "roc";
inline constexpr std::string_view kRSI = "rsi";
inline constexpr std::string_view kStoch = "stoch";
// The hyphen is part of the keyword, as in "order-matcher" and "telegram-matcher". A JSON document
// that spells it with an underscore or a space names a different string.
inline constexpr std::string_view kStochRSI = "stoch-rsi";
inline constexpr std::string_view kCCI = "cci";
inline constexpr std::string_view kAroon = "aroon";
inline constexpr std::string_view kMACD = "macd";
// Market and account readers.
inline constexpr std::string_view kCandle = "candle";
// The words "candle" and "ticker" also occur as the "type" of a condition, where they name the
// source of the target. What the word means depends on whether it stands in the tool or in its
// "condition" object.
inline constexpr std::string_view kTicker = "ticker";
inline constexpr std::string_view kPosition = "position";
inline constexpr std::string_view kOrderMatcher = "order-matcher";
// Control tools.
inline constexpr std::string_view kCurfew = "curfew";
inline constexpr std::string_view kRepeater = "repeater";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kPlaceholder = "placeholder";
inline constexpr std::string_view kCustom = "custom";
inline constexpr std::string_view kTelegramMatcher = "telegram-matcher";

// The size is written out, so a new kind needs three edits: its constant, its entry here and the
// number. With one entry too many the array does not compile. With one too few it does compile,
// and the last element is an empty string_view that looks like a kind without a name. The views
// point at string literals, so they stay valid for the whole run of the program and can be copied
// freely.
inline constexpr std::array<std::string_view, 23> kAll = {kSMA,
                                                          kWMA,
                                                          kEMA,
                                                          kDEMA,
                                                          kHMA,
                                                          kBB,
                                                          kROC,
                                                          kRSI,
                                                          kStoch,
                                                          kStochRSI,
                                                          kCCI,
                                                          kAroon,
                                                          kMACD,
                                                          kCandle,
                                                          kTicker,
                                                          kPosition,
                                                          kOrderMatcher,
                                                          kCurfew,
                                                          kRepeater,
                                                          kSequence,
                                                          kPlaceholder,
                                                          kCustom,
                                                          kTelegramMatcher};

}  // namespace qv::tool::kind

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_KINDS_H_
