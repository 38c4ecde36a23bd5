/*
 * Checks both validators against a fake exchange whose lists, answers and call counters the tests
 * can set or read. The input side runs a table of requests, each of which must either reach the
 * fake exactly once or be refused with a 400 error without reaching it. The output side feeds
 * prepared answers through the validator and looks at what comes out: the trimmed data or a 500
 * error. Small helpers reduce the differing result types to a plain error, so that one table and
 * one check serve them all.
 */
#include "07_strategy/exchproxy/validators.h"

#include <gtest/gtest.h>

#include "02_util/errutil/status_error.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::exchproxy {
namespace {

const asset::Symbol kBTC("BTC", "USDT");
const asset::Symbol kETH("ETH", "USDT");

// The common starting point; tests keep the pointer to change the fake's data behind a validator
// that already wraps it.
std::shared_ptr<exchtest::FakeAdapter> Inner() {
  auto fake = std::make_shared<exchtest::FakeAdapter>();
  fake->symbols = {kBTC, kETH};
  fake->intervals = {chartutil::Interval("1hour"), chartutil::Interval("1month")};
  // Far below kMaxPagedCandles, so the paged maximum is the bound that decides in the limit cases.
  fake->traits.MaxCandles = 100;
  return fake;
}

void ExpectStatus(const Error& err, int code, std::string_view message) {
  // Stops this helper before the code and message of an empty error are looked at. It leaves only
  // the helper, so the calling test goes on.
  ASSERT_TRUE(err) << "expected " << message;
  EXPECT_EQ(errutil::Code(err), code);
  EXPECT_EQ(errutil::Message(err), message);
}

// Turns a success into an empty error, which lets operations with different result types share the
// std::function<Error()> of the case table.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

TEST(InputValidator, RefusesWhatTheExchangeCannotServe) {
  const Context ctx;
  auto fake = Inner();
  InputValidator v(fake);
  const chartutil::Interval h1("1hour");
  const asset::Symbol unlisted("XRP", "USDT");
  const asset::Symbol no_quote("BTC", "");
  // A valid order; each refused case below spoils exactly one of its fields, so the message can
  // only come from that field.
  const exchutil::PlaceOrderOptions place{.Symbol = kBTC,
                                          .Side = exchutil::Side::kBuy,
                                          .Quantity = Decimal::FromInt(1),
                                          .Price = Decimal::FromInt(2)};
  // Takes the order by value, so that a change made for one case does not leak into the next.
  auto with = [](exchutil::PlaceOrderOptions o, auto change) {
    change(o);
    return o;
  };

  struct Case {
    const char* name;
    // Run only inside the loop, after the call counters have been read.
    std::function<Error()> call;
    std::string_view message;  // empty: passed on
  };
  // Tickers takes a span, which owns nothing, and the cases capture by reference; these named
  // lists stay alive until the loop has run.
  const std::vector<asset::Symbol> none;
  // The unknown symbol sits between two listed ones, so checking just the first or the last would
  // not find it.
  const std::vector<asset::Symbol> one_unknown = {kBTC, unlisted, kETH};
  const std::vector<asset::Symbol> missing_quote = {no_quote};
  const std::vector<asset::Symbol> known = {kETH, kBTC};
  const Case cases[] = {
      {"candles ok",
       [&] { return ErrOf(v.Candles(ctx, {.Symbol = kBTC, .Interval = h1, .Limit = 100})); }, ""},
      {"candles symbol",
       [&] { return ErrOf(v.Candles(ctx, {.Symbol = unlisted, .Interval = h1, .Limit = 1})); },
       "invalid symbol"},
      {"candles interval",
       [&] {
         // The fake lists 1hour and 1month only.
         return ErrOf(v.Candles(
             ctx, {.Symbol = kBTC, .Interval = chartutil::Interval("4hours"), .Limit = 1}));
       },
       "invalid interval"},
      {"candles limit 0",
       [&] { return ErrOf(v.Candles(ctx, {.Symbol = kBTC, .Interval = h1, .Limit = 0})); },
       "invalid limit"},
      // Above the exchange's maximum the cache below pages the request.
      {"candles limit above the exchange's maximum",
       [&] { return ErrOf(v.Candles(ctx, {.Symbol = kBTC, .Interval = h1, .Limit = 101})); }, ""},
      {"candles limit at the paged maximum",
       [&] {
         // Exactly 50,000 is still accepted: the bound is the larger of 100 and 50,000, and it is
         // inclusive.
         return ErrOf(v.Candles(ctx, {.Symbol = kBTC, .Interval = h1, .Limit = kMaxPagedCandles}));
       },
       ""},
      {"candles limit above the paged maximum",
       [&] {
         // One more, 50,001, is the first limit to be refused.
         return ErrOf(
             v.Candles(ctx, {.Symbol = kBTC, .Interval = h1, .Limit = kMaxPagedCandles + 1}));
       },
       "invalid limit"},
      {"tickers ok", [&] { return ErrOf(v.Tickers(ctx, known)); }, ""},
      {"tickers none", [&] { return ErrOf(v.Tickers(ctx, none)); }, "no symbols are provided"},
      {"tickers one unknown", [&] { return ErrOf(v.Tickers(ctx, one_unknown)); }, "invalid symbol"},
      {"tickers no quote", [&] { return ErrOf(v.Tickers(ctx, missing_quote)); }, "invalid symbol"},
      {"orders ok",
       [&] {
         // Leaves Side unset, which is a valid filter when listing orders.
         return ErrOf(v.Orders(ctx, {.Symbol = kBTC, .Status = exchutil::OrderStatus::kOpen}));
       },
       ""},
      {"orders side",
       [&] {
         // The cast forces in a number to check that the side is tested by value and not taken for
         // granted from its type.
         return ErrOf(v.Orders(ctx, {.Symbol = kBTC,
                                     .Side = static_cast<exchutil::Side>(7),
                                     .Status = exchutil::OrderStatus::kOpen}));
       },
       "invalid side"},
      {"orders status", [&] { return ErrOf(v.Orders(ctx, {.Symbol = kBTC})); },
       "invalid order status"},
      {"place ok", [&] { return ErrOf(v.PlaceOrder(ctx, place)); }, ""},
      {"place symbol",
       [&] { return ErrOf(v.PlaceOrder(ctx, with(place, [&](auto& o) { o.Symbol = unlisted; }))); },
       "invalid symbol"},
      {"place side",
       [&] {
         // No side is fine as a filter for Orders, but an order to be placed must have one.
         return ErrOf(
             v.PlaceOrder(ctx, with(place, [](auto& o) { o.Side = exchutil::Side::kNone; })));
       },
       "invalid side"},
      {"place quantity",
       [&] {
         // A default-constructed quantity, as left by a caller who forgot to set it.
         return ErrOf(v.PlaceOrder(ctx, with(place, [](auto& o) { o.Quantity = Decimal(); })));
       },
       "invalid quantity"},
      {"place price",
       [&] {
         return ErrOf(
             v.PlaceOrder(ctx, with(place, [](auto& o) { o.Price = Decimal::FromInt(-1); })));
       },
       "invalid price"},
      {"cancel ok", [&] { return v.CancelOrder(ctx, {.Symbol = kETH, .ID = "42"}); }, ""},
      {"cancel blank id", [&] { return v.CancelOrder(ctx, {.Symbol = kETH, .ID = " \t"}); },
       "invalid id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sums the counters of the five operations, so that a request forwarded to the wrong one shows
    // up as well.
    auto calls = [&] {
      return fake->candles_calls + fake->tickers_calls + fake->orders_calls + fake->place_calls +
             fake->cancel_calls;
    };
    // The fake is shared by all cases and its counters keep growing, so only the difference made
    // by one call tells anything.
    const int before = calls();
    Error err = c.call();
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(calls(), before + 1);
    } else {
      ExpectStatus(err, 400, c.message);
      // The refusal must come from the validator itself, with no call passed on.
      EXPECT_EQ(calls(), before);
    }
  }

  // The lists are read at request time.
  fake->symbols = {unlisted};
  // The same order passed as "place ok" through this same validator; it fails now because BTC is
  // no longer listed, so the validator cannot have kept the old list.
  ExpectStatus(ErrOf(v.PlaceOrder(ctx, place)), 400, "invalid symbol");
}

// Makes n candles one hour apart and skips an extra hour before index gap_at: Hourly(5, 3) opens
// at hours 0, 1, 2, 4 and 5. The default of -1 matches no index. Close holds the index, which
// makes each candle distinguishable.
std::vector<chartutil::Candle> Hourly(int n, int gap_at = -1) {
  std::vector<chartutil::Candle> out;
  Time t = *Time::ParseRFC3339("2024-01-01T00:00:00Z");
  for (int i = 0; i < n; ++i) {
    if (i == gap_at) t = t.Add(kHour);
    out.push_back({.OpenedAt = t, .Close = Decimal::FromInt(i)});
    t = t.Add(kHour);
  }
  return out;
}

TEST(OutputValidator, CandlesAreCompleteAndContiguous) {
  const Context ctx;
  const chartutil::Interval h1("1hour");
  struct Case {
    const char* name;
    std::vector<chartutil::Candle> answer;
    int64_t limit;
    bool ensure;
    std::string_view message;
    int want;  // number of candles; the last one is the answer's last
  };
  // In "gap cut away" the candles open at hours 0, 2, 3, 4, 5 and 6; a limit of 4 keeps hours 3 to
  // 6, which are contiguous. "few without the flag" shows that a short answer is an error only
  // when EnsureLimit is set.
  const Case cases[] = {
      {"cut to the newest", Hourly(12), 10, true, "", 10},
      {"too few", Hourly(9), 10, true, "not enough candles", 0},
      {"few without the flag", Hourly(9), 10, false, "", 9},
      {"gap", Hourly(5, 3), 5, true, "invalid candle open times", 0},
      {"gap cut away", Hourly(6, 1), 4, true, "", 4},
      {"empty", {}, 0, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Inner();
    fake->candles = c.answer;
    OutputValidator v(fake);
    auto got =
        v.Candles(ctx, {.Symbol = kBTC, .Interval = h1, .Limit = c.limit, .EnsureLimit = c.ensure});
    if (!c.message.empty()) {
      ExpectStatus(ErrOf(got), 500, c.message);
      // A refused answer holds no candles to inspect.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->size(), static_cast<size_t>(c.want));
    // Calling back() on an empty vector is undefined, so the empty case stops at the size check.
    if (c.want > 0) {
      // Together with the size this proves that the cut was made at the old end.
      EXPECT_EQ(got->back(), c.answer.back());
    }
  }

  // Calendar steps: monthly candles of different lengths are contiguous.
  auto fake = Inner();
  // January has 31 days and February 2024 has 29, so no fixed duration would fit both steps.
  for (const char* t : {"2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"}) {
    fake->candles.push_back({.OpenedAt = *Time::ParseRFC3339(t)});
  }
  OutputValidator v(fake);
  EXPECT_TRUE(
      v.Candles(ctx, {.Symbol = kBTC, .Interval = chartutil::Interval("1month"), .Limit = 3})
          .has_value());
  // The month after 1 February opens on 1 March, so a shift of one day must be refused. The
  // validator shares the fake and sees the change.
  fake->candles.back().OpenedAt = *Time::ParseRFC3339("2024-03-02T00:00:00Z");
  ExpectStatus(ErrOf(v.Candles(
                   ctx, {.Symbol = kBTC, .Interval = chartutil::Interval("1month"), .Limit = 3})),
               500, "invalid candle open times");
}

TEST(OutputValidator, TickersAndOrdersMatchTheRequest) {
  const Context ctx;
  auto fake = Inner();
  const asset::Symbol extra("XRP", "USDT");
  // One ticker more than will be asked for, to see it dropped.
  fake->tickers = {{kBTC, {.Last = Decimal::FromInt(1)}},
                   {kETH, {.Last = Decimal::FromInt(2)}},
                   {extra, {.Last = Decimal::FromInt(3)}}};
  OutputValidator v(fake);
  const std::vector<asset::Symbol> asked = {kBTC, kETH};
  auto got = v.Tickers(ctx, asked);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(kETH).Last, Decimal::FromInt(2));
  // Now one requested symbol has no ticker, which fails the whole answer although the other is
  // present.
  fake->tickers.erase(kETH);
  ExpectStatus(ErrOf(v.Tickers(ctx, asked)), 500, "invalid fetched tickers");

  // The second order leaves its side unset and so must not upset a filter for either side; the buy
  // order is what makes the kSell request below fail.
  fake->orders = {{.ID = "1", .Side = exchutil::Side::kBuy}, {.ID = "2"}};
  EXPECT_TRUE(v.Orders(ctx, {.Symbol = kBTC, .Side = exchutil::Side::kBuy}).has_value());
  EXPECT_TRUE(v.Orders(ctx, {.Symbol = kBTC}).has_value());
  ExpectStatus(ErrOf(v.Orders(ctx, {.Symbol = kBTC, .Side = exchutil::Side::kSell})), 500,
               "invalid fetched order side");
  // A connector error is passed on as it is.
  fake->cancel_error = errutil::NewStatus(404, "order not found");
  // The output validator does not override CancelOrder, so even empty options go straight to the
  // fake and its error comes back.
  EXPECT_TRUE(v.CancelOrder(ctx, {}).Is(fake->cancel_error));
}

}  // namespace
}  // namespace qv::exchproxy
