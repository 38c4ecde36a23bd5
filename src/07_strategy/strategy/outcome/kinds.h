// The "type" keywords of the six outcome kinds.
#ifndef QV_07_STRATEGY_STRATEGY_OUTCOME_KINDS_H_
#define QV_07_STRATEGY_STRATEGY_OUTCOME_KINDS_H_

#include <array>
#include <string_view>

namespace qv::outcome::kind {

// An outcome registers its decoders under its word and also writes that word as "type" in its
// JSON, so a changed word no longer matches documents stored earlier.
inline constexpr std::string_view kCustom = "custom";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kPlaceholder = "placeholder";
inline constexpr std::string_view kOrderPlacer = "order-placer";
inline constexpr std::string_view kOrderCanceller = "order-canceller";
inline constexpr std::string_view kTelegramSender = "telegram-sender";

// The size is written out by hand: a seventh entry does not compile until it is raised, and
// raising it alone leaves an empty word at the end.
inline constexpr std::array<std::string_view, 6> kAll = {
    kCustom, kSequence, kPlaceholder, kOrderPlacer, kOrderCanceller, kTelegramSender};

}  // namespace qv::outcome::kind

#endif  // QV_07_STRATEGY_STRATEGY_OUTCOME_KINDS_H_
