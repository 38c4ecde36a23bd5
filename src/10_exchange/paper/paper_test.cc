/*
 * Runs paper exchanges made by Config::Produce over a fake source and checks balances, published
 * events, log records and errors. Fixture owns the collaborators a test inspects afterwards: the
 * log sink, the event recorder and the source producer. Its Make passes them to Produce, so
 * whatever an exchange logs, publishes or forwards to its source shows up in the fixture. Amounts
 * are built from decimal text and compared exactly, without tolerances. The Config tests cover
 * produced balances, refused sources and the JSON form.
 */
#include "10_exchange/paper/paper.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::paper {
namespace {

using exchtest::PublishedAccountInfo;
using exchtest::PublishedOrder;
using exchtest::PublishedPositions;

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// Keys go in as written, neither trimmed nor upper-cased; the "lower-case keys never match" case
// depends on that.
exchutil::Positions Pos(std::initializer_list<std::pair<const char*, const char*>> entries) {
  exchutil::Positions p;
  for (const auto& [asset, qty] : entries) p.emplace(asset, exchutil::Position{D(qty)});
  return p;
}

// Keeps every log record written.
class CaptureSink : public logutil::Sink {
 public:
  // The view is copied into a string, so a record stays readable once the caller's buffer is gone.
  Error Write(logutil::Level, std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    return Error();
  }
  // Returns a copy made under the lock, so a test can walk the records while the exchange may
  // still log.
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // Guards records_.
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Tests that read no log records leave log out and pass a default-constructed Logger.
exchutil::ProduceDeps Deps(std::shared_ptr<exchutil::EventPublisher> events,
                           logutil::Logger log = {}) {
  exchutil::ProduceDeps deps;
  deps.log = std::move(log);
  deps.events = std::move(events);
  return deps;
}

// Exchanges made from one Fixture share its sink, recorder and source, so events and call counts
// add up across them. A test that needs separate counts uses a fresh Fixture, as each table case
// below does.
struct Fixture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<exchtest::RecordingPublisher> events =
      std::make_shared<exchtest::RecordingPublisher>();
  std::shared_ptr<exchtest::FakeProducer> source = std::make_shared<exchtest::FakeProducer>();

  // Goes through Config::Produce instead of the constructor, so the wrapping of the source is
  // exercised too. Passing nullopt leaves the positions absent, which differs from an empty set.
  // The cast recovers the paper type, which UnderlyingType needs.
  std::shared_ptr<Exchange> Make(std::optional<exchutil::Positions> positions,
                                 exchutil::CashAccount cash = {}) {
    Config c;
    c.positions = std::move(positions);
    c.cash = std::move(cash);
    c.source = source;
    auto produced = c.Produce(Deps(events, logutil::Logger(sink)));
    EXPECT_TRUE(produced.has_value());
    return std::dynamic_pointer_cast<Exchange>(*produced);
  }
};

// Quantity and price are taken as text, so values such as 0.50001 or 100.10 never pass through
// binary floating point.
exchutil::PlaceOrderOptions Opts(asset::Symbol symbol, std::string_view side, const char* qty,
                                 const char* price) {
  return {.Symbol = std::move(symbol),
          .Side = exchutil::ParseSide(side).value(),
          .Quantity = D(qty),
          .Price = D(price)};
}

// Each case places one order on a fresh exchange, then compares the whole set of positions, not
// only the traded assets. A refused order must therefore leave the starting balances as they were.
TEST(PaperExchange, FillsMoveBalancesExactly) {
  const asset::Symbol btc_usdt("BTC", "USDT");
  struct Case {
    const char* name;
    exchutil::Positions start;
    exchutil::PlaceOrderOptions opts;
    bool ok;
    // Every position held afterwards. An asset sold or spent completely stays listed with quantity
    // 0.
    exchutil::Positions after;
    // Only the positions the fill changed: in "sell all keeps zero" ETH remains in after but is
    // missing here. Empty for a refused order, which publishes nothing.
    exchutil::Positions published;
  };
  // Buying 2 at 100 costs 200: 250 leaves 50, 200 leaves exactly 0, and 150 is refused. Selling
  // 0.5 at 100.10 brings in 50.05 and creates the USDT entry. In the last case 0.3 - 0.1 must
  // equal 0.2, which binary doubles would miss.
  const Case cases[] = {
      {"buy", Pos({{"USDT", "250"}}), Opts(btc_usdt, "buy", "2", "100"), true,
       Pos({{"BTC", "2"}, {"USDT", "50"}}), Pos({{"BTC", "2"}, {"USDT", "50"}})},
      {"buy spending all", Pos({{"USDT", "200"}}), Opts(btc_usdt, "buy", "2", "100"), true,
       Pos({{"BTC", "2"}, {"USDT", "0"}}), Pos({{"BTC", "2"}, {"USDT", "0"}})},
      {"buy too much",
       Pos({{"USDT", "150"}}),
       Opts(btc_usdt, "buy", "2", "100"),
       false,
       Pos({{"USDT", "150"}}),
       {}},
      {"sell all keeps zero", Pos({{"BTC", "0.5"}, {"ETH", "3"}}),
       Opts(btc_usdt, "sell", "0.5", "100.10"), true,
       Pos({{"BTC", "0"}, {"ETH", "3"}, {"USDT", "50.05"}}),
       Pos({{"BTC", "0"}, {"USDT", "50.05"}})},
      {"sell too much",
       Pos({{"BTC", "0.5"}}),
       Opts(btc_usdt, "sell", "0.50001", "1"),
       false,
       Pos({{"BTC", "0.5"}}),
       {}},
      {"lower-case keys never match",
       Pos({{"usdt", "1000"}}),
       Opts(btc_usdt, "buy", "1", "1"),
       false,
       Pos({{"usdt", "1000"}}),
       {}},
      {"tiny fractions stay exact", Pos({{"USDT", "0.3"}}), Opts(btc_usdt, "buy", "0.1", "1"), true,
       Pos({{"BTC", "0.1"}, {"USDT", "0.2"}}), Pos({{"BTC", "0.1"}, {"USDT", "0.2"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto ex = f.Make(c.start);
    auto placed = ex->PlaceOrder(Context::Background(), c.opts);
    // Read before the outcome is examined, because accepted and refused orders both have an
    // expected balance.
    auto positions = ex->Positions(Context::Background());
    ASSERT_TRUE(positions.has_value());
    EXPECT_EQ(*positions, c.after);
    auto events = f.events->Events();
    if (!c.ok) {
      ASSERT_FALSE(placed.has_value());
      EXPECT_EQ(errutil::Code(placed.error()), 400);
      EXPECT_EQ(errutil::Message(placed.error()), "quantity is too big");
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(f.sink->Records().empty());
      continue;
    }
    ASSERT_TRUE(placed.has_value()) << placed.error().Text();
    // A pair trades position against position, so no account information is published and the
    // positions come first.
    ASSERT_EQ(events.size(), 2u);
    // std::get throws when the event is of another kind, so these two reads also check the
    // publishing order.
    EXPECT_EQ(std::get<PublishedPositions>(events[0]).positions, c.published);
    const auto& order = std::get<PublishedOrder>(events[1]);
    EXPECT_EQ(order.status, exchutil::OrderStatus::kFilled);
    EXPECT_EQ(order.symbol, btc_usdt);
    EXPECT_EQ(order.order, *placed);
    EXPECT_EQ(placed->Side, c.opts.Side);
    EXPECT_EQ(placed->TotalQuantity, c.opts.Quantity);
    EXPECT_EQ(placed->FilledQuantity, c.opts.Quantity);
    // The optional quantities stay unset, not zero, and the average price stays zero; the fill
    // price is found in Price alone.
    EXPECT_FALSE(placed->UnfilledQuantity.has_value());
    EXPECT_FALSE(placed->TradeQuantity.has_value());
    EXPECT_EQ(placed->Price, c.opts.Price);
    EXPECT_TRUE(placed->AveragePrice.IsZero());
  }
}

// Buying 1 at 300 takes the cash from 1000 to 700 and leaves USD out of the positions.
TEST(PaperExchange, AccountWideSymbolTradesAgainstCash) {
  Fixture f;
  // No positions configured: the first fill creates the entry.
  auto ex = f.Make(std::nullopt, {.Asset = "USD", .Quantity = D("1000")});
  const asset::Symbol btc = asset::NewSymbol("BTC", "");
  // The empty quote makes the symbol account-wide. Were it a pair, the order would be paid from
  // positions and the checks below would mean nothing.
  ASSERT_FALSE(btc.IsPair());

  auto placed = ex->PlaceOrder(Context::Background(), Opts(btc, "buy", "1", "300"));
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(ex->AccountInfo(Context::Background())->Cash,
            (exchutil::CashAccount{.Asset = "USD", .Quantity = D("700")}));
  EXPECT_EQ(*ex->Positions(Context::Background()), Pos({{"BTC", "1"}}));

  auto events = f.events->Events();
  // One event more than for a pair: the changed cash is published ahead of the positions and the
  // order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<PublishedAccountInfo>(events[0]).info.Cash.Quantity, D("700"));
  EXPECT_EQ(std::get<PublishedPositions>(events[1]).positions, Pos({{"BTC", "1"}}));
  EXPECT_EQ(std::get<PublishedOrder>(events[2]).order, *placed);
  auto records = f.sink->Records();
  // Counted before the later orders are placed, since each further fill may add a record. The
  // record shows the balances after the fill, with quantities as JSON strings.
  ASSERT_EQ(records.size(), 1u);
  auto record = nlohmann::json::parse(records[0]);
  EXPECT_EQ(record["level"], "debug");
  EXPECT_EQ(record["message"], "order processed");
  EXPECT_EQ(record["positions"], nlohmann::json::parse(R"({"BTC":{"quantity":"1"}})"));
  EXPECT_EQ(record["cash"], nlohmann::json::parse(R"({"asset":"USD","quantity":"700"})"));
  EXPECT_EQ(record["side"], "buy");
  EXPECT_EQ(record["symbol"], "BTC");

  // Selling back returns the cash; more than held is refused.
  ASSERT_TRUE(ex->PlaceOrder(Context::Background(), Opts(btc, "sell", "1", "310")).has_value());
  // 700 + 310 = 1010. The position is now 0, so selling 1 more is refused, and buying 4 at 300
  // needs 1200, more than the cash held.
  EXPECT_EQ(ex->AccountInfo(Context::Background())->Cash.Quantity, D("1010"));
  EXPECT_FALSE(ex->PlaceOrder(Context::Background(), Opts(btc, "sell", "1", "1")).has_value());
  EXPECT_FALSE(ex->PlaceOrder(Context::Background(), Opts(btc, "buy", "4", "300")).has_value());
}

TEST(PaperExchange, HandedOutPositionsAreCopiesAndIDsAreRandom) {
  Fixture f;
  auto ex = f.Make(Pos({{"USDT", "1000"}}));
  const asset::Symbol btc_usdt("BTC", "USDT");
  // Taken before the fills and compared after them: a result that referred to the live balances
  // would show the spent USDT.
  auto before = ex->Positions(Context::Background());
  // The two orders are identical, so an ID derived from the order's contents alone would repeat.
  auto a = ex->PlaceOrder(Context::Background(), Opts(btc_usdt, "buy", "1", "1"));
  auto b = ex->PlaceOrder(Context::Background(), Opts(btc_usdt, "buy", "1", "1"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*before, Pos({{"USDT", "1000"}}));
  EXPECT_NE(a->ID, b->ID);
  for (const std::string& id : {a->ID, b->ID}) {
    EXPECT_EQ(id.size(), 16u);
    // isalnum is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char ch : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << id;
  }
}

// Each buy costs 0.1 x 100 = 10, so 250 pays for 25 and the other 39 must be refused, however the
// threads interleave.
TEST(PaperExchange, ConcurrentFillsNeverOverspend) {
  Fixture f;
  // Enough quote for exactly 25 of the 64 buys.
  auto ex = f.Make(Pos({{"USDT", "250"}}));
  const asset::Symbol btc_usdt("BTC", "USDT");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 8;
  std::latch start(kThreads);
  std::atomic<int> filled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Holds each thread until all eight have arrived, so that the orders overlap instead of
      // running thread after thread.
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        if (ex->PlaceOrder(Context::Background(), Opts(btc_usdt, "buy", "0.1", "100"))) ++filled;
      }
    });
  }
  // The threads use locals by reference, so they must end before the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(filled.load(), 25);
  // 25 x 0.1 = 2.5 BTC. A lost update would leave other amounts even if the count of fills were
  // right.
  EXPECT_EQ(*ex->Positions(Context::Background()), Pos({{"BTC", "2.5"}, {"USDT", "0"}}));
  // Two events for each of the 25 fills; the refused orders add none.
  EXPECT_EQ(f.events->Events().size(), 50u);
}

// A paper strategy must never cancel or list the real account's orders.
TEST(PaperExchange, OrdersLiveInPaperState) {
  Fixture f;
  auto& fake = static_cast<exchtest::FakeAdapter&>(*f.source->adapter);
  // Planted in the source: if Orders forwarded to it, "real-1" could appear in the lists below.
  fake.orders = {exchutil::Order{.ID = "real-1", .Side = exchutil::Side::kBuy}};
  auto ex = f.Make(Pos({{"USDT", "1000"}, {"ETH", "5"}}));
  const asset::Symbol btc("BTC", "USDT");
  const asset::Symbol eth("ETH", "USDT");
  const Context ctx = Context::Background();
  // Together with after, brackets the fill times. If the clock does not advance between readings,
  // a fill time equals a bound, so the window must include both ends.
  const Time before = Now();
  auto first = ex->PlaceOrder(ctx, Opts(btc, "buy", "1", "100"));
  // Placed between the two BTC orders, so the symbol filter has something to skip.
  auto sold = ex->PlaceOrder(ctx, Opts(eth, "sell", "1", "10"));
  auto last = ex->PlaceOrder(ctx, Opts(btc, "sell", "0.5", "110"));
  ASSERT_TRUE(first && sold && last);
  const Time after = Now();

  // Reduces a listing to its IDs in the order returned. A failed call is reported and yields an
  // empty list, so a test expecting no orders still cannot pass on an error.
  auto ids = [&](const exchutil::OrderOptions& opts) {
    auto got = ex->Orders(ctx, opts);
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> out;
    for (const auto& o : got.value_or(std::vector<exchutil::Order>{})) out.push_back(o.ID);
    return out;
  };
  using IDs = std::vector<std::string>;
  EXPECT_EQ(ids({.Symbol = btc, .Status = exchutil::OrderStatus::kFilled}),
            (IDs{first->ID, last->ID}));
  // Two orders match, and the limit of 1 keeps the newer one, not the first found.
  EXPECT_EQ(ids({.Symbol = btc, .Limit = 1, .Status = exchutil::OrderStatus::kFilled}),
            IDs{last->ID});
  EXPECT_EQ(
      ids({.Symbol = btc, .Side = exchutil::Side::kBuy, .Status = exchutil::OrderStatus::kFilled}),
      IDs{first->ID});
  EXPECT_EQ(ids({.Symbol = eth,
                 .StartTime = before,
                 .EndTime = after,
                 .Status = exchutil::OrderStatus::kFilled}),
            IDs{sold->ID});
  EXPECT_EQ(ids({.Symbol = btc,
                 .StartTime = after.Add(kSecond),
                 .Status = exchutil::OrderStatus::kFilled}),
            IDs{});
  // Asking for another status succeeds with an empty list; it is not an error.
  for (exchutil::OrderStatus status :
       {exchutil::OrderStatus::kOpen, exchutil::OrderStatus::kPartiallyFilled,
        exchutil::OrderStatus::kCancelled}) {
    EXPECT_EQ(ids({.Symbol = btc, .Status = status}), IDs{}) << status;
  }
  auto listed =
      ex->Orders(ctx, {.Symbol = btc, .Limit = 1, .Status = exchutil::OrderStatus::kFilled});
  ASSERT_TRUE(listed.has_value());
  // Compares the whole order, where the checks above compare IDs only.
  EXPECT_EQ(listed->at(0), *last);

  // Filled the moment they were placed: nothing to cancel.
  for (const std::string& id : {first->ID, std::string("real-1")}) {
    Error err = ex->CancelOrder(ctx, {.Symbol = btc, .ID = id});
    EXPECT_TRUE(err.Is(errutil::ErrNotFound)) << id;
    EXPECT_EQ(errutil::Code(err), 404);
  }
  // Checked last, so it covers the listings and cancellations above: the source saw none of them.
  EXPECT_EQ(fake.orders_calls, 0);
  EXPECT_EQ(fake.cancel_calls, 0);
}

TEST(PaperConfig, ProduceStartsFromConfiguredBalancesAndRefusesPaperSources) {
  Fixture f;
  // Set before Make, because the exchange keeps the type it was given when produced.
  f.source->type = "binance";
  auto first = f.Make(Pos({{"USDT", "100"}}));
  EXPECT_EQ(first->UnderlyingType(), "binance");
  // Spends the whole balance, so the second exchange would start at 0 if the two shared state.
  ASSERT_TRUE(first->PlaceOrder(Context::Background(),
                                Opts(asset::Symbol("BTC", "USDT"), "buy", "1", "100")));
  auto second = f.Make(Pos({{"USDT", "100"}}));
  EXPECT_EQ(*second->Positions(Context::Background()), Pos({{"USDT", "100"}}));

  // Market data reaches the source, orders never do.
  auto& fake = static_cast<exchtest::FakeAdapter&>(*f.source->adapter);
  ASSERT_TRUE(second->Init(Context::Background()) == Error());
  EXPECT_EQ(fake.init_calls, 1);
  EXPECT_EQ(fake.place_calls, 0);

  // A paper source is produced, then refused.
  auto inner = std::make_shared<Config>();
  // The inner configuration has a usable source, so the outer one is refused because its source is
  // paper, not because something is missing.
  inner->source = f.source;
  Config outer;
  outer.source = inner;
  auto refused = outer.Produce(Deps(f.events));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrInvalidSource));
  EXPECT_EQ(refused.error().Text(), "invalid source exchange");

  // Source failures come back as they are.
  const Error boom = errutil::NewStatus(400, "boom");
  // Set only now, since the exchanges above needed the same source to succeed.
  f.source->produce_error = boom;
  f.source->validate_error = boom;
  Config c;
  c.source = f.source;
  ASSERT_FALSE(c.Produce({}).has_value());
  EXPECT_TRUE(c.Produce({}).error().Is(boom));
  EXPECT_TRUE(c.Validate().Is(boom));
  EXPECT_TRUE(Config().Validate().Is(ErrInvalidSource));
}

// Quantities are accepted as JSON strings or numbers and compared by value, so "1.50" equals 1.5.
TEST(PaperConfig, JSON) {
  auto read = ConfigFromJSON(nlohmann::json::parse(R"({
      "positions": {"btc": {"quantity": "1.50"}, "USDT": {"quantity": 20}},
      "cash": {"asset": " usd", "quantity": 0.1},
      "source": {"type": "binance"}, "type": "paper"})"));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  // Asset codes are read upper-cased (and trimmed), as symbols hold them.
  EXPECT_EQ(read->positions, Pos({{"BTC", "1.5"}, {"USDT", "20"}}));
  EXPECT_EQ(read->cash, (exchutil::CashAccount{.Asset = "USD", .Quantity = D("0.1")}));
  // The text names a source, yet it stays null here; the test supplies one before writing the
  // configuration.
  EXPECT_EQ(read->source, nullptr);

  read->source = std::make_shared<exchtest::FakeProducer>();
  // Compared as text, which also fixes the key order and the writing of quantities as strings: the
  // 1.50 read above comes out as "1.5".
  EXPECT_EQ(*read->MarshalJSON(),
            R"({"positions":{"BTC":{"quantity":"1.5"},"USDT":{"quantity":"20"}},)"
            R"("cash":{"asset":"USD","quantity":"0.1"},"source":{"type":"fake"},"type":"paper"})");
  Config bare;
  EXPECT_EQ(*bare.MarshalJSON(),
            R"({"cash":{"asset":"","quantity":"0"},"source":null,"type":"paper"})");
  // Missing positions stay absent instead of becoming an empty set, which is what lets MarshalJSON
  // leave the key out.
  EXPECT_FALSE(ConfigFromJSON(nlohmann::json::parse("{}"))->positions.has_value());

  // Covers a wrong type at each level and an unreadable quantity. In the last text "btc" and "BTC"
  // become the same code once upper-cased, so neither quantity can be preferred.
  for (const char* bad : {R"([])", R"({"cash": 1})", R"({"cash": {"quantity": "x"}})",
                          R"({"positions": {"BTC": 1}})", R"({"positions": []})",
                          R"({"positions": {"btc": {"quantity": 1}, "BTC": {"quantity": 2}}})"}) {
    auto r = ConfigFromJSON(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(errutil::Code(r.error()), 400) << bad;
  }
}

}  // namespace
}  // namespace qv::paper
