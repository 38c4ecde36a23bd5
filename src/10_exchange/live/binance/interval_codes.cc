/*
 * Looks up each translation by a linear scan of one table, so both directions and the offered list
 * stay in step. Adding a pair to the table also offers that interval, unless it is excluded by
 * keyword as "4hours" is.
 */
#include "10_exchange/live/binance/interval_codes.h"

#include <array>
#include <utility>

namespace qv::binance {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kCodes{{
    {"1min", "1m"},
    {"3mins", "3m"},
    {"5mins", "5m"},
    {"15mins", "15m"},
    {"30mins", "30m"},
    {"1hour", "1h"},
    {"2hours", "2h"},
    {"4hours", "4h"},
    {"6hours", "6h"},
    {"8hours", "8h"},
    {"12hours", "12h"},
    {"1day", "1d"},
    {"3days", "3d"},
    {"1week", "1w"},
    {"1month", "1M"},
}};

}  // namespace

Result<std::string_view> FormatInterval(const chartutil::Interval& interval) {
  for (const auto& [keyword, code] : kCodes) {
    // The returned code views a string literal, so it outlives the interval passed in.
    if (interval.String() == keyword) return code;
  }
  return Fail(chartutil::ErrInvalidInterval);
}

Result<chartutil::Interval> ParseInterval(std::string_view code) {
  for (const auto& [keyword, c] : kCodes) {
    // Case decides here: "1m" gives "1min", "1M" gives "1month".
    if (code == c) return chartutil::Interval(keyword);
  }
  return Fail(chartutil::ErrInvalidInterval);
}

const exchutil::IntervalList& OfferedIntervals() {
  // Built once, on the first call, then shared.
  static const exchutil::IntervalList kOffered = [] {
    std::vector<chartutil::Interval> list;
    for (const auto& [keyword, code] : kCodes) {
      if (keyword != "4hours") list.emplace_back(keyword);
    }
    return std::make_shared<const std::vector<chartutil::Interval>>(std::move(list));
  }();
  return kOffered;
}

}  // namespace qv::binance
