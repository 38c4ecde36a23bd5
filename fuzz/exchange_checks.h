// What the exchange reply fuzz targets check of every record a decoder
// accepts: decimals that read back from their own text, candle times a
// record can hold, orders with an id and a side.
#ifndef QV_FUZZ_EXCHANGE_CHECKS_H_
#define QV_FUZZ_EXCHANGE_CHECKS_H_

#include <string>

#include "01_vocab/base/decimal.h"
#include "06_records/chartutil/candle.h"
#include "06_records/exchutil/records.h"
#include "fuzz/fuzz_support.h"

namespace qv::fuzz {

inline void CheckDecimal(const Decimal& d, const char* what) {
  const std::string text = d.String();
  auto back = Decimal::Parse(text);
  if (!back || *back != d) Fail(what, "a decimal does not read back: " + text);
}

inline void CheckCandle(const chartutil::Candle& c, const char* what) {
  if (!chartutil::IsRecordTime(c.OpenedAt)) Fail(what, "candle time out of range");
  for (const Decimal* d : {&c.Open, &c.High, &c.Low, &c.Close, &c.Volume}) CheckDecimal(*d, what);
}

inline void CheckTicker(const chartutil::Ticker& t, const char* what) {
  for (const Decimal* d : {&t.Ask, &t.Bid, &t.Last, &t.Change, &t.PercentChange, &t.Volume}) {
    CheckDecimal(*d, what);
  }
}

inline void CheckOrder(const exchutil::Order& o, const char* what) {
  if (o.ID.empty()) Fail(what, "an order without an id");
  if (o.Side != exchutil::Side::kBuy && o.Side != exchutil::Side::kSell) {
    Fail(what, "an order without a side");
  }
  for (const auto* d :
       {&o.TotalQuantity, &o.FilledQuantity, &o.UnfilledQuantity, &o.TradeQuantity}) {
    if (*d) CheckDecimal(**d, what);
  }
  CheckDecimal(o.Price, what);
  CheckDecimal(o.AveragePrice, what);
}

inline void CheckPositions(const exchutil::Positions& positions, const char* what) {
  for (const auto& [asset, p] : positions) CheckDecimal(p.Quantity, what);
}

}  // namespace qv::fuzz

#endif  // QV_FUZZ_EXCHANGE_CHECKS_H_
