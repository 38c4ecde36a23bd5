// JSON members that several tool kinds share: conditions, candle fields and
// the indicator keywords (moving-average kind, band, trend).
//
// Readers follow stratutil/json_reader.h: the key is matched exactly, then
// without regard to letter case; a missing or null member leaves the field
// as it is; nothing throws. A keyword that its type refuses fails with a
// 400 status error of the keyword type's own text ("invalid moving
// average"): a user's configuration is at fault, not the program.
//
// Include from .cc files only: it pulls in the full JSON header.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOL_JSON_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOL_JSON_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "01_vocab/base/error.h"
#include "02_util/indicators/bands.h"
#include "02_util/indicators/moving_average.h"
#include "02_util/indicators/oscillators.h"
#include "06_records/chartutil/candle.h"
#include "07_strategy/strategy/tool/condition.h"

namespace qv::tool::tooljson {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Condition::FromJSON of the member.
qv::Error ReadCondition(const Json& obj, std::string_view key, ::qv::tool::Condition* out);
// The member's exact keyword (case-sensitive).
qv::Error ReadMAType(const Json& obj, std::string_view key, indicators::MAType* out);
qv::Error ReadBand(const Json& obj, std::string_view key, indicators::Band* out);
qv::Error ReadTrend(const Json& obj, std::string_view key, indicators::Trend* out);

// Writers: the keyword, or the keyword type's error for an unset value.
qv::Error WriteCondition(OrderedJson& out, std::string_view key, const ::qv::tool::Condition& c);
qv::Error WriteCandleField(OrderedJson& out, std::string_view key, chartutil::CandleField f);
qv::Error WriteMAType(OrderedJson& out, std::string_view key, indicators::MAType t);
qv::Error WriteBand(OrderedJson& out, std::string_view key, indicators::Band b);
qv::Error WriteTrend(OrderedJson& out, std::string_view key, indicators::Trend t);

}  // namespace qv::tool::tooljson

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOL_JSON_H_
