/*
 * Guards the inner exchange on both sides: requests are tested before they are forwarded, answers
 * before they are handed up. A request is tested against lists fetched for that very call, and the
 * first failed check returns at once. An error from the inner exchange is returned unchanged,
 * while a successful answer may be trimmed, filtered or replaced by an error. Nothing is
 * remembered between calls.
 */
#include "07_strategy/exchproxy/validators.h"

#include <algorithm>
#include <utility>

#include "02_util/errutil/status_error.h"

namespace qv::exchproxy {

const Error ErrNoSymbols = errutil::NewStatus(400, "no symbols are provided");
const Error ErrNotEnoughCandles = errutil::NewStatus(500, "not enough candles");
const Error ErrInvalidCandleOpenTimes = errutil::NewStatus(500, "invalid candle open times");
const Error ErrInvalidFetchedTickers = errutil::NewStatus(500, "invalid fetched tickers");
const Error ErrInvalidFetchedOrderSide = errutil::NewStatus(500, "invalid fetched order side");

Error InputValidator::CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) {
  exchutil::SymbolList symbols = inner_->Symbols();
  if (Error err = opts.Validate(*symbols)) return err;
  return inner_->CancelOrder(ctx, opts);
}

Result<std::vector<chartutil::Candle>> InputValidator::Candles(
    const Context& ctx, const exchutil::CandleOptions& opts) {
  exchutil::IntervalList intervals = inner_->Intervals();
  exchutil::SymbolList symbols = inner_->Symbols();
  // An exchange without a maximum serves no candles; one with a maximum
  // gets longer requests in pages (the cache's live step).
  const uint64_t max = inner_->Traits().MaxCandles;
  // With a maximum of 100 the bound is 50,000, with 60,000 it stays 60,000, and 0 is kept as 0
  // instead of being raised to the paged maximum.
  if (Error err =
          opts.Validate(*intervals, *symbols, max == 0 ? 0 : std::max(max, kMaxPagedCandles))) {
    return Fail(err);
  }
  return inner_->Candles(ctx, opts);
}

Result<std::vector<exchutil::Order>> InputValidator::Orders(const Context& ctx,
                                                            const exchutil::OrderOptions& opts) {
  exchutil::SymbolList symbols = inner_->Symbols();
  if (Error err = opts.Validate(*symbols)) return Fail(err);
  return inner_->Orders(ctx, opts);
}

Result<exchutil::Order> InputValidator::PlaceOrder(const Context& ctx,
                                                   const exchutil::PlaceOrderOptions& opts) {
  exchutil::SymbolList symbols = inner_->Symbols();
  if (Error err = opts.Validate(*symbols)) return Fail(err);
  return inner_->PlaceOrder(ctx, opts);
}

Result<exchutil::TickerMap> InputValidator::Tickers(const Context& ctx,
                                                    std::span<const asset::Symbol> symbols) {
  // Needed because the loop below would accept an empty list.
  if (symbols.empty()) return Fail(ErrNoSymbols);
  // Fetched once, so that begin and end below belong to the same list even if the exchange changes
  // its symbols meanwhile.
  exchutil::SymbolList listed = inner_->Symbols();
  for (const asset::Symbol& s : symbols) {
    // One bad symbol refuses the whole request; there are no partial answers.
    if (s.Validate() || std::find(listed->begin(), listed->end(), s) == listed->end()) {
      return Fail(asset::ErrInvalidSymbol);
    }
  }
  return inner_->Tickers(ctx, symbols);
}

Result<std::vector<chartutil::Candle>> OutputValidator::Candles(
    const Context& ctx, const exchutil::CandleOptions& opts) {
  Result<std::vector<chartutil::Candle>> candles = inner_->Candles(ctx, opts);
  if (!candles) return candles;
  // Without a limit or the flag the count is left alone, but the spacing is still checked below.
  if (opts.Limit != 0 && opts.EnsureLimit) {
    const auto limit = static_cast<uint64_t>(opts.Limit);
    if (candles->size() < limit) return Fail(ErrNotEnoughCandles);
    if (candles->size() > limit) {
      // Candles run from oldest to newest, so the front is cut: 12 candles with a limit of 10 lose
      // the first two. This comes before the spacing check, so that a gap among the dropped
      // candles does no harm.
      candles->erase(candles->begin(), candles->end() - static_cast<std::ptrdiff_t>(limit));
    }
  }
  // Starts at the second candle, so an empty or single-candle answer passes.
  for (std::size_t i = 1; i < candles->size(); ++i) {
    // The interval computes the next opening itself because months differ in length. Duplicates
    // and candles in the wrong order fail here too.
    if ((*candles)[i].OpenedAt != opts.Interval.NextTime((*candles)[i - 1].OpenedAt, 1)) {
      return Fail(ErrInvalidCandleOpenTimes);
    }
  }
  return candles;
}

Result<std::vector<exchutil::Order>> OutputValidator::Orders(const Context& ctx,
                                                             const exchutil::OrderOptions& opts) {
  Result<std::vector<exchutil::Order>> orders = inner_->Orders(ctx, opts);
  // In a request kNone means that both sides are wanted, so there is nothing to compare.
  if (!orders || opts.Side == exchutil::Side::kNone) return orders;
  for (const exchutil::Order& o : *orders) {
    // An order that carries no side is let through; only a different, stated side spoils the
    // answer.
    if (o.Side != exchutil::Side::kNone && o.Side != opts.Side)
      return Fail(ErrInvalidFetchedOrderSide);
  }
  return orders;
}

Result<exchutil::TickerMap> OutputValidator::Tickers(const Context& ctx,
                                                     std::span<const asset::Symbol> symbols) {
  Result<exchutil::TickerMap> fetched = inner_->Tickers(ctx, symbols);
  if (!fetched) return fetched;
  // Built from the request rather than by erasing from the answer, which drops tickers nobody
  // asked for. A symbol asked for twice simply writes the same entry again.
  exchutil::TickerMap out;
  out.reserve(symbols.size());
  for (const asset::Symbol& s : symbols) {
    auto it = fetched->find(s);
    if (it == fetched->end()) return Fail(ErrInvalidFetchedTickers);
    out.insert_or_assign(s, it->second);
  }
  return out;
}

}  // namespace qv::exchproxy
