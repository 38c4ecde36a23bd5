/*
 * Checks how placed orders become stored records and how those records follow the exchange
 * afterwards. A Fixture wires a tracking Exchange over a fake adapter, an in-memory database and a
 * subscriber whose callbacks the tests call by hand, so one test can play the exchange's reply,
 * its event stream and a failing store. A placement first stores an intent, then sends the
 * request, then stores the record together with the intent's close; events change records through
 * Manager::Apply, or wait when their order has no record yet. Most tests close the manager before
 * they read the results, since listeners and late lookups run in tasks of their own. Tests of
 * concurrency hold a call or a transaction at a Gate until the other threads are in line. The
 * change rules and the JSON text are also tested alone, without a Fixture.
 */
#include "06_records/order/tracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "01_vocab/base/eventually.h"
#include "01_vocab/base/gate.h"
#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "03_log/crash/client.h"
#include "05_http/httpclient/client.h"
#include "06_records/order/ordertest/memory_db.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::order {
namespace {

using ordertest::MemoryDB;

// Amounts are written as text rather than as floating-point literals, so a value such as 0.1 does
// not pass through a double before it is parsed and a sum such as 0.5 + 0.1 can be compared
// exactly with 0.6.
Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// The symbol on which most tests trade. In query filters and log records it appears as "BTC_USDT".
const asset::Symbol kBTC("BTC", "USDT");

// A time counts as set only when the optional holds a value and that value is not the zero time.
// An optional holding Time() is therefore "not set" here, although has_value() alone would say
// otherwise.
bool IsSetTime(const std::optional<Time>& t) { return t.has_value() && !t->IsZero(); }

// Fills in only the exchange's side of a record. ID, Identity, Symbol and PlacedAt are left to the
// caller; a record that goes into MemoryDB::rows needs its ID first, as the rows are keyed by it.
Order Record(std::string external_id, exchutil::Side side, const char* price, const char* total,
             const char* filled) {
  Order o;
  o.ExternalID = std::move(external_id);
  o.Side = side;
  o.Price = D(price);
  o.TotalQuantity = D(total);
  o.FilledQuantity = D(filled);
  return o;
}

// Keeps the all-orders callback so tests can deliver events themselves.
class CapturingSubscriber final : public exchutil::EventSubscriber {
 public:
  // Holds the last callback handed over: building a second Exchange on the same subscriber
  // replaces the first one's. Tests deliver events without calling Init, so NewExchange has to
  // subscribe by itself.
  exchutil::AllOrdersCallback all_orders;
  // A count rather than a flag, so that a test can tell one unsubscription from two.
  int unsubscribed = 0;

  exchutil::Unsubscribe SubscribeAllOrders(exchutil::AllOrdersCallback cb) override {
    all_orders = std::move(cb);
    // The closure keeps a plain pointer to this subscriber, so the subscriber must outlive the
    // Exchange that may call it. Fixture sees to that by declaring events before ex.
    return [this] { ++unsubscribed; };
  }
  // Tests call this hook directly to play the moment the order stream is subscribed again, which
  // makes the Exchange refresh its open records.
  exchutil::Hook stream_subscribed;
  exchutil::Unsubscribe SubscribeOrderStreamSubscribed(exchutil::Hook cb) override {
    stream_subscribed = std::move(cb);
    return [] {};
  }
  // This and the subscriptions below ignore their callback but still return a function that can be
  // called, so a caller may unsubscribe without a check.
  exchutil::Unsubscribe SubscribeAccountInfo(exchutil::AccountInfoCallback) override {
    return [] {};
  }
  exchutil::Unsubscribe SubscribeAllTickers(exchutil::AllTickersCallback) override {
    return [] {};
  }
  exchutil::Unsubscribe SubscribeCandle(const asset::Symbol&, const chartutil::Interval&,
                                        exchutil::CandleCallback) override {
    return [] {};
  }
  exchutil::Unsubscribe SubscribeOrder(const exchutil::OrderStatus&, const asset::Symbol&,
                                       exchutil::OrderCallback) override {
    return [] {};
  }
  exchutil::Unsubscribe SubscribePositions(exchutil::PositionsCallback) override {
    return [] {};
  }
  exchutil::Unsubscribe SubscribeTicker(const asset::Symbol&, exchutil::TickerCallback) override {
    return [] {};
  }
  exchutil::Unsubscribe SubscribeTrade(const asset::Symbol&, exchutil::TradeCallback) override {
    return [] {};
  }

  // Runs the callback on the calling thread and returns when the callback does. What the tracking
  // does at once is thus visible right after Deliver, while an event it holds back is applied
  // later. The symbol is fixed to BTC/USDT, so an event meant to match a record or an intent needs
  // one of that symbol.
  void Deliver(exchutil::OrderStatus status, exchutil::Order o) {
    all_orders(Context(), status, asset::Symbol("BTC", "USDT"), o);
  }
};

// Keeps log records as parsed JSON so tests can compare single fields instead of whole lines.
// Tasks and test threads may log at the same time, hence the mutex.
class CaptureSink : public logutil::Sink {
 public:
  // The level passed in is not used: AtLevel filters by the "level" field inside the record, so
  // the tests see what a reader of the log would. A record that is not valid JSON makes parse
  // throw.
  Error Write(logutil::Level, std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.push_back(nlohmann::json::parse(record));
    return Error();
  }
  std::vector<nlohmann::json> Warnings() { return AtLevel("warn"); }
  // Returns copies made under the lock, so the caller may go on reading them while other threads
  // still log.
  std::vector<nlohmann::json> AtLevel(std::string_view level) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      // The const lookup does not insert a key, so each record must carry a "level" field.
      if (r["level"] == level) out.push_back(r);
    }
    return out;
  }

 private:
  // Guards records_.
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

// Installs a crash client that keeps the texts it is given while it lives.
class CrashCapture {
 public:
  // Install returns the client that was in place before, which is kept for the destructor. The
  // reports go to transport_ instead of the network. The result of New is dereferenced at once, so
  // the options here have to be valid ones.
  CrashCapture() : transport_(std::make_shared<Transport>()) {
    crash::ClientOptions o;
    o.address = "http://127.0.0.1:1/store";
    o.transport = transport_;
    saved_ = crash::Install(*crash::Client::New(o));
  }
  // Puts the earlier client back first and then closes the one this object had installed, which
  // Install hands back. In this order no report made afterwards can go to a client that is already
  // closed.
  ~CrashCapture() { crash::Install(saved_)->Close(); }

  // Flushes before reading, because a report may still be on its way through the client to Send
  // when the test asks. The texts are copied under the transport's own lock.
  std::vector<std::string> Texts() {
    crash::Flush(30 * kSecond);
    std::lock_guard lock(transport_->mu);
    return transport_->texts;
  }

 private:
  struct Transport final : crash::CrashTransport {
    // Guards texts.
    std::mutex mu;
    std::vector<std::string> texts;
    // Keeps only the "type" of the first exception in the report, which is where the text of the
    // reported error ends up. A first value without a "type" is recorded as an empty text rather
    // than dropped.
    Error Send(const Context&, std::string body) override {
      auto event = nlohmann::json::parse(body);
      std::lock_guard lock(mu);
      texts.push_back(event["exception"]["values"][0].value("type", std::string()));
      return Error();
    }
  };
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<crash::Client> saved_;
};

// The order of the members matters. Each one built from others comes after them: manager needs
// sink and db, and ex needs manager, inner, events and identity. Destruction runs the other way
// round, so mu and told would go before manager does, which is why the destructor closes the
// manager explicitly.
struct Fixture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<MemoryDB> db = std::make_shared<MemoryDB>();
  std::shared_ptr<Manager> manager = std::make_shared<Manager>(logutil::Logger(sink), db);
  std::shared_ptr<exchtest::FakeAdapter> inner = std::make_shared<exchtest::FakeAdapter>();
  CapturingSubscriber events;
  exchutil::Identity identity = *exchutil::NewIdentity("binance");
  std::shared_ptr<Exchange> ex = NewExchange(manager, inner, events, identity);

  // Guards told.
  std::mutex mu;
  // The states the update listener was given, one entry for each call. Tests read it without the
  // lock only after manager->Close(), when no listener task is left running.
  std::vector<Order> told;

  Fixture() {
    manager->OnUpdate([this](const Context&, const Order& o) {
      std::lock_guard lock(mu);
      told.push_back(o);
    });
  }
  // The update tasks write into this fixture: they end before it does.
  ~Fixture() { (void)manager->Close(); }

  // A stored record for exchange id "ex-1".
  Order Store(const char* total, const char* filled, bool accepted, bool closed = false) {
    // The row goes straight into the map, past the manager: no intent is made, no commit is
    // counted and no listener is told. Every record stored here has the exchange id "ex-1"; tests
    // that need several orders put the row back under another ExternalID.
    Order o = Record("ex-1", exchutil::Side::kBuy, "100", total, filled);
    o.ID = NewSortableID();
    o.Identity = identity;
    o.Symbol = asset::Symbol("BTC", "USDT");
    o.PlacedAt = Now();
    if (accepted) o.AcceptedAt = Now();
    // A closed record made here is a filled one: Cancelled is set to false, which differs from
    // unset, the state of an order still open.
    if (closed) {
      o.ClosedAt = Now();
      o.Cancelled = false;
    }
    // Written without the database's lock, so Store belongs before the point where other threads
    // start to use the database.
    db->rows[o.ID] = o;
    return o;
  }
  // The order of opts filled as id, its fill delivered from another
  // thread as the broker's task does, while the placement waits for it:
  // as the paper exchange does, or a busy exchange before its reply.
  exchutil::Order FillDuring(const exchutil::PlaceOrderOptions& opts, const char* id) {
    // The same order serves as the event and as the reply. It is filled in full, so a quantity of
    // 3 gives a FilledQuantity of 3.
    exchutil::Order o{.ID = id,
                      .Side = opts.Side,
                      .TotalQuantity = opts.Quantity,
                      .FilledQuantity = opts.Quantity,
                      .Price = opts.Price};
    // The thread is joined before the reply is returned, so the event is certain to arrive while
    // the placement is in flight. It also proves that delivery does not wait for the placement: if
    // the callback blocked until the record existed, this join would never end.
    std::thread broker_task([&] { events.Deliver(exchutil::OrderStatus::kFilled, o); });
    broker_task.join();
    return o;
  }
};

TEST(OrderTracking, PlacingRecordsTheOrder) {
  Fixture f;
  // The reply differs from the request on purpose: the caller asks for a price of 100 and the
  // exchange answers 99.5. The record must hold the exchange's figure, which the check of Price
  // below tells apart.
  f.inner->place = [](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    return exchutil::Order{
        .ID = "ex-1", .Side = opts.Side, .TotalQuantity = D("2"), .Price = D("99.5")};
  };
  auto placed = f.ex->PlaceOrder(Context(), {.Symbol = asset::Symbol("BTC", "USDT"),
                                             .Side = exchutil::Side::kSell,
                                             .Quantity = D("2"),
                                             .Price = D("100"),
                                             .Manual = true});
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->ID, "ex-1");
  // Ends the listener tasks, so told is complete and can be read without its lock.
  f.manager->Close();

  Order o = f.db->Only();
  EXPECT_TRUE(IsSortableID(o.ID));
  EXPECT_EQ(o.Identity, f.identity);
  EXPECT_EQ(o.ExternalID, "ex-1");
  EXPECT_EQ(o.Symbol, asset::Symbol("BTC", "USDT"));
  EXPECT_EQ(o.Side, exchutil::Side::kSell);
  EXPECT_EQ(o.Price, D("99.5"));
  EXPECT_EQ(o.TotalQuantity, D("2"));
  EXPECT_TRUE(o.FilledQuantity.IsZero());
  EXPECT_TRUE(o.Manual);
  // Each operand asks whether the optional holds a value. Cancelled must therefore be unset here;
  // a Cancelled set to false would fail this check too.
  EXPECT_FALSE(o.Cancelled || o.AcceptedAt || o.ClosedAt);
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_EQ(f.told[0].ID, o.ID);
}

TEST(OrderTracking, PlacementFailuresAndUnsavedRecords) {
  Fixture f;
  const Error rejected = errutil::NewStatus(400, "rejected");
  // A 400 says that the exchange did not take the order. The caller gets that same error back and
  // no record is made.
  f.inner->place = [&](const exchutil::PlaceOrderOptions&) -> Result<exchutil::Order> {
    return Fail(rejected);
  };
  auto failed = f.ex->PlaceOrder(Context(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(rejected));
  EXPECT_TRUE(f.db->rows.empty());

  // Placed on the exchange but not stored: still a success, nobody told,
  // and an untracked live order is an error worth a crash report.
  CrashCapture crashes;
  // Without a function of its own the fake adapter answers with an order it makes up, whose ID is
  // compared with the log record below. From here on the placement succeeds and only the storing
  // of the record fails.
  f.inner->place = nullptr;
  f.db->create_error = errutil::NewStatus(500, "disk full");
  auto placed = f.ex->PlaceOrder(Context(), {.Quantity = D("1")});
  ASSERT_TRUE(placed.has_value());
  f.manager->Close();
  EXPECT_TRUE(f.told.empty());
  EXPECT_TRUE(f.sink->Warnings().empty());
  auto errors = f.sink->AtLevel("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "cannot save");
  EXPECT_EQ(errors[0]["proxy"], "orders");
  EXPECT_EQ(errors[0]["exchange_id"], placed->ID);
  // The crash report carries the store's own error text, not the log message "cannot save".
  EXPECT_EQ(crashes.Texts(), std::vector<std::string>{"disk full"});
}

TEST(OrderTracking, APlacedOrderIsRecordedWhenTheCallerStopsWaiting) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A hard stop lands right after the exchange took the order.
  f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    // When the reply reaches PlaceOrder the caller's context is already done. Storing the record
    // on that context would fail and leave a live order untracked, so the write has to be
    // independent of it.
    cancel();
    return exchutil::Order{.ID = "ex-1", .Side = opts.Side, .TotalQuantity = opts.Quantity};
  };
  ASSERT_TRUE(
      f.ex->PlaceOrder(ctx, {.Side = exchutil::Side::kBuy, .Quantity = D("1")}).has_value());
  f.manager->Close();
  EXPECT_EQ(f.db->Only().ExternalID, "ex-1");
  EXPECT_EQ(f.told.size(), 1u);
  EXPECT_TRUE(f.sink->AtLevel("error").empty());
}

// The record's changes alone, at a fixed time: what each does to every
// field it may touch, and the state that refuses it (the record then as
// it was).
TEST(OrderChange, Table) {
  // Two fixed times, 600 seconds apart, show for each time field whether a change kept the stored
  // value (then) or set a new one (now).
  const Time then = Time::FromUnix(1700000000);
  const Time now = Time::FromUnix(1700000600);
  using K = Change::Kind;
  struct State {
    const char* total;
    const char* filled;
    bool accepted;  // at then
    bool closed;    // at then, not cancelled
  };
  // Builds a fresh record for each case, so no case sees what an earlier one did. The closed state
  // is a fill, with Cancelled false, never a cancellation.
  auto record = [&](const State& st) {
    Order o = Record("ex-1", exchutil::Side::kBuy, "10", st.total, st.filled);
    if (st.accepted) o.AcceptedAt = then;
    if (st.closed) {
      o.ClosedAt = then;
      o.Cancelled = false;
    }
    return o;
  };

  struct Refusal {
    const char* name;
    State state;
    Change change;
    Error want;
  };
  // A closed record answers ErrAlreadyClosed even when it was accepted too, so the check for
  // closed comes before the one for accepted. The quantities are judged by the total they lead to:
  // an unfilled 1.8 of 2 means 0.2 filled, less than the stored 0.5; a trade of 1.6 on top of 0.5
  // makes 2.1, more than the total of 2. A part equal to the stored quantity is refused as well,
  // since it adds nothing.
  const Refusal refusals[] = {
      {"accept twice", {"1", "0", true, false}, {.kind = K::kAccepted}, ErrAlreadyAccepted},
      {"accept a closed one", {"1", "1", true, true}, {.kind = K::kAccepted}, ErrAlreadyClosed},
      {"accept one closed unaccepted",
       {"1", "1", false, true},
       {.kind = K::kAccepted},
       ErrAlreadyClosed},
      {"close twice",
       {"1", "1", true, true},
       {.kind = K::kClosed, .cancelled = true},
       ErrAlreadyClosed},
      {"close above the total",
       {"1", "0", true, false},
       {.kind = K::kClosed, .filled = D("1.5")},
       ErrInvalidFilledQuantity},
      {"close below zero",
       {"1", "0", true, false},
       {.kind = K::kClosed, .filled = D("-0.1")},
       ErrInvalidFilledQuantity},
      {"part not growing",
       {"2", "0.5", true, false},
       {.kind = K::kFilled, .filled = D("0.5")},
       ErrInvalidFilledQuantity},
      {"part shrinking",
       {"2", "0.5", true, false},
       {.kind = K::kFilled, .unfilled = D("1.8")},
       ErrInvalidFilledQuantity},
      {"part above the total",
       {"2", "0.5", true, false},
       {.kind = K::kFilled, .trade = D("1.6")},
       ErrInvalidFilledQuantity},
      {"part saying nothing",
       {"2", "0.5", true, false},
       {.kind = K::kFilled},
       ErrInvalidFilledQuantity},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    Result<Order> got = Changed(record(c.state), c.change, now);
    ASSERT_FALSE(got.has_value());
    // Compared as equal, not with Is: the change rules return these errors as they are, without
    // wrapping them.
    EXPECT_EQ(got.error(), c.want);
  }

  // An empty expectation means that the field must still be unset. This matters for a part that
  // reaches the total: 2 of 2 filled raises the quantity but leaves ClosedAt and Cancelled unset,
  // because only a kClosed change closes a record.
  struct Applied {
    const char* name;
    State state;
    Change change;
    const char* want_filled;
    std::optional<Time> want_accepted;
    std::optional<Time> want_closed;
    std::optional<bool> want_cancelled;
  };
  // A close without a quantity takes the whole total when it is a fill and keeps the stored
  // quantity when it is a cancellation. With a quantity it never lowers the stored one: 0.3
  // reported against 0.5 stays 0.5. For a part, filled counts before unfilled (0.2 wins over 2 -
  // 0.5 = 1.5), and a trade is added to what is stored (0.5 + 0.25 = 0.75). Any change to a record
  // never accepted sets AcceptedAt to now.
  const Applied applied[] = {
      {"accept", {"1", "0", false, false}, {.kind = K::kAccepted}, "0", now, {}, {}},
      {"fill wholly", {"1", "0.4", true, false}, {.kind = K::kClosed}, "1", then, now, false},
      {"fill, never accepted",
       {"1", "0", false, false},
       {.kind = K::kClosed},
       "1",
       now,
       now,
       false},
      {"fill with the executed quantity",
       {"1", "0.2", true, false},
       {.kind = K::kClosed, .filled = D("0.7")},
       "0.7",
       then,
       now,
       false},
      {"fill reporting less than stored",
       {"1", "0.5", true, false},
       {.kind = K::kClosed, .filled = D("0.3")},
       "0.5",
       then,
       now,
       false},
      {"cancel keeps the filled quantity",
       {"1", "0.3", true, false},
       {.kind = K::kClosed, .cancelled = true},
       "0.3",
       then,
       now,
       true},
      {"cancel with the executed quantity",
       {"1", "0", false, false},
       {.kind = K::kClosed, .cancelled = true, .filled = D("0.25")},
       "0.25",
       now,
       now,
       true},
      {"part by filled",
       {"2", "0.5", true, false},
       {.kind = K::kFilled, .filled = D("1.5")},
       "1.5",
       then,
       {},
       {}},
      {"part by filled up to the total",
       {"2", "0.5", false, false},
       {.kind = K::kFilled, .filled = D("2")},
       "2",
       now,
       {},
       {}},
      {"part by unfilled",
       {"2", "0", false, false},
       {.kind = K::kFilled, .unfilled = D("0.5")},
       "1.5",
       now,
       {},
       {}},
      {"part by filled before unfilled",
       {"2", "0", true, false},
       {.kind = K::kFilled, .filled = D("0.2"), .unfilled = D("0.5")},
       "0.2",
       then,
       {},
       {}},
      {"part by trade",
       {"2", "0.5", true, false},
       {.kind = K::kFilled, .trade = D("0.25")},
       "0.75",
       then,
       {},
       {}},
      // A late part of a closed order still raises its quantity.
      {"part after the close",
       {"2", "0.5", true, true},
       {.kind = K::kFilled, .filled = D("1")},
       "1",
       then,
       then,
       false},
  };
  for (const Applied& c : applied) {
    SCOPED_TRACE(c.name);
    // Kept beside the result so that the checks at the end can show which fields the change left
    // alone.
    const Order o = record(c.state);
    Result<Order> got = Changed(o, c.change, now);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->FilledQuantity, D(c.want_filled));
    EXPECT_EQ(got->AcceptedAt, c.want_accepted);
    EXPECT_EQ(got->ClosedAt, c.want_closed);
    EXPECT_EQ(got->Cancelled, c.want_cancelled);
    // Nothing else moves.
    EXPECT_EQ(got->TotalQuantity, o.TotalQuantity);
    EXPECT_EQ(got->ExternalID, o.ExternalID);
    EXPECT_EQ(got->Side, o.Side);
    EXPECT_EQ(got->PlacedAt, o.PlacedAt);
  }
}

// Each status stands for its change, with what the event says of the
// quantities where that counts.
TEST(OrderChange, OfAStatus) {
  // Carries all three quantities with different values, so a quantity copied where it does not
  // count, or into the wrong field, shows up. Only a partial fill passes them on; the other
  // statuses leave all three unset.
  const exchutil::Order o{.ID = "ex-1",
                          .FilledQuantity = D("0.5"),
                          .UnfilledQuantity = D("0.25"),
                          .TradeQuantity = D("0.1")};
  using K = Change::Kind;
  using S = exchutil::OrderStatus;
  struct Case {
    S status;
    K kind;
    bool cancelled;
    bool quantities;
  };
  const Case cases[] = {{S::kOpen, K::kAccepted, false, false},
                        {S::kFilled, K::kClosed, false, false},
                        {S::kCancelled, K::kClosed, true, false},
                        {S::kPartiallyFilled, K::kFilled, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(exchutil::OrderStatusWord(c.status));
    Result<Change> got = ChangeOf(c.status, o);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->cancelled, c.cancelled);
    EXPECT_EQ(got->filled, c.quantities ? o.FilledQuantity : std::nullopt);
    EXPECT_EQ(got->unfilled, c.quantities ? o.UnfilledQuantity : std::nullopt);
    EXPECT_EQ(got->trade, c.quantities ? o.TradeQuantity : std::nullopt);
  }
  // A value outside the statuses in the table must give an error. If it fell through to some kind
  // of change, an unreadable event could close or accept a record.
  EXPECT_EQ(ChangeOf(static_cast<S>(9), o).error(), exchutil::ErrInvalidOrderStatus);
}

// Sends each event the whole way: through the subscriber's callback, the change rules and the
// store, to the log and the listeners. The quantity rules are those of the Changed table; what is
// new here is the warning a refusal leaves, whose text depends on the event's status.
TEST(OrderTracking, EventsMoveTheRecordThroughItsStates) {
  // The stored record is accepted, not closed, with a total of 1, and the
  // event is about its order "ex-1", unless a case says otherwise.
  struct Case {
    const char* name;
    const char* total = "1";
    const char* stored_filled;
    bool accepted = true;
    bool closed = false;
    exchutil::OrderStatus status;
    exchutil::Order event = {.ID = "ex-1"};
    const char* warning = "";  // empty: applied
    const char* want_filled;
    std::optional<bool> want_cancelled;
  };
  using O = exchutil::Order;
  using S = exchutil::OrderStatus;
  // Two amounts are derived: an unfilled 0.2 of a total of 1 gives 0.8, and a trade of 0.1 on top
  // of 0.5 gives 0.6. The fill and cancel events carry no amounts, so a fill ends at the total and
  // a cancellation at the stored quantity. In the "ex-9" case the stored "ex-1" must stay as it
  // was.
  const Case cases[] = {
      {.name = "fill of an accepted order",
       .stored_filled = "0.4",
       .status = S::kFilled,
       .want_filled = "1",
       .want_cancelled = false},
      {.name = "cancel of an order never accepted",
       .stored_filled = "0.3",
       .accepted = false,
       .status = S::kCancelled,
       .want_filled = "0.3",
       .want_cancelled = true},
      {.name = "second open",
       .stored_filled = "0",
       .status = S::kOpen,
       .warning = "cannot accept",
       .want_filled = "0"},
      {.name = "open after close",
       .stored_filled = "1",
       .closed = true,
       .status = S::kOpen,
       .warning = "cannot accept",
       .want_filled = "1",
       .want_cancelled = false},
      {.name = "fill after close",
       .stored_filled = "1",
       .closed = true,
       .status = S::kFilled,
       .warning = "cannot fill",
       .want_filled = "1",
       .want_cancelled = false},
      {.name = "partial fill lower than stored",
       .stored_filled = "0.5",
       .status = S::kPartiallyFilled,
       .event = O{.ID = "ex-1", .FilledQuantity = D("0.3")},
       .warning = "cannot update filled quantity",
       .want_filled = "0.5"},
      {.name = "partial fill above total",
       .stored_filled = "0.5",
       .status = S::kPartiallyFilled,
       .event = O{.ID = "ex-1", .FilledQuantity = D("1.1")},
       .warning = "cannot update filled quantity",
       .want_filled = "0.5"},
      {.name = "partial fill by unfilled",
       .stored_filled = "0",
       .accepted = false,
       .status = S::kPartiallyFilled,
       .event = O{.ID = "ex-1", .UnfilledQuantity = D("0.2")},
       .want_filled = "0.8"},
      {.name = "partial fill by trade",
       .stored_filled = "0.5",
       .status = S::kPartiallyFilled,
       .event = O{.ID = "ex-1", .TradeQuantity = D("0.1")},
       .want_filled = "0.6"},
      {.name = "partial fill without amounts",
       .stored_filled = "0.5",
       .status = S::kPartiallyFilled,
       .warning = "cannot update filled quantity",
       .want_filled = "0.5"},
      {.name = "order placed elsewhere",
       .stored_filled = "0",
       .status = S::kFilled,
       .event = O{.ID = "ex-9"},
       .warning = "cannot fill",
       .want_filled = "0"},
      // No status a connector reads: refused, not passed over.
      {.name = "no status",
       .stored_filled = "0",
       .status = static_cast<S>(9),
       .warning = "cannot change",
       .want_filled = "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The record as stored, kept for comparing the times after a refusal.
    Order before = f.Store(c.total, c.stored_filled, c.accepted, c.closed);
    f.events.Deliver(c.status, c.event);
    f.manager->Close();
    Order after = f.db->Only();
    auto warnings = f.sink->Warnings();
    EXPECT_EQ(after.FilledQuantity, D(c.want_filled));
    EXPECT_EQ(after.Cancelled, c.want_cancelled);
    // A refusal has to leave no trace but its one warning: the same times, the expected quantity
    // and no listener told. The checks after this block hold only for changes that were applied,
    // hence the continue.
    if (*c.warning != '\0') {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["message"], c.warning);
      EXPECT_EQ(after.AcceptedAt, before.AcceptedAt);
      EXPECT_EQ(after.ClosedAt, before.ClosedAt);
      EXPECT_TRUE(f.told.empty());
      continue;
    }
    EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings[0].dump());
    ASSERT_EQ(f.told.size(), 1u);
    EXPECT_EQ(f.told[0].FilledQuantity, after.FilledQuantity);
    ASSERT_TRUE(after.AcceptedAt.has_value());
    if (c.want_cancelled) {
      ASSERT_TRUE(after.ClosedAt.has_value());
      // An order closed before its acceptance was seen gets both times from the same moment, so
      // they are equal and not merely close.
      if (!c.accepted) {
        EXPECT_EQ(*after.AcceptedAt, *after.ClosedAt);
      }
    }
  }

  // The refusal texts.
  Fixture f;
  f.Store("1", "0", true);
  const Change accept{.kind = Change::Kind::kAccepted};
  const Change cancel{.kind = Change::Kind::kClosed, .cancelled = true};
  const Change fill{.kind = Change::Kind::kClosed};
  EXPECT_TRUE(f.manager->Apply(Context(), f.identity, "ex-1", accept).Is(ErrAlreadyAccepted));
  // An Error converts to true when it holds one, so EXPECT_FALSE means that the cancellation was
  // applied. The order of these calls matters: the same accept is refused as already accepted
  // before this line and as already closed after it.
  EXPECT_FALSE(f.manager->Apply(Context(), f.identity, "ex-1", cancel));
  EXPECT_TRUE(f.manager->Apply(Context(), f.identity, "ex-1", fill).Is(ErrAlreadyClosed));
  EXPECT_TRUE(f.manager->Apply(Context(), f.identity, "ex-1", accept).Is(ErrAlreadyClosed));
  // For an exchange id without record, Apply reports the store's ErrNoRows, which lets a caller
  // tell an unknown order from a refused change.
  EXPECT_TRUE(f.manager->Apply(Context(), f.identity, "nope", accept).Is(errutil::ErrNoRows));
}

TEST(OrderTracking, EventsDuringAPlacementWaitForItsRecord) {
  Fixture f;
  // Like the paper exchange: the fill is published from inside the call.
  f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    return f.FillDuring(opts, "ex-7");
  };
  ASSERT_TRUE(f.ex->PlaceOrder(
      Context(), {.Side = exchutil::Side::kBuy, .Quantity = D("3"), .Price = D("1")}));
  f.manager->Close();
  Order o = f.db->Only();
  // Nothing in the reply says that the order is closed, so ClosedAt can only come from the fill
  // that was held during the placement and applied once the record existed.
  EXPECT_TRUE(o.ClosedAt.has_value());
  EXPECT_EQ(o.Cancelled, false);
  EXPECT_EQ(o.FilledQuantity, D("3"));
  EXPECT_TRUE(f.sink->Warnings().empty());
}

// The events an exchange publishes from inside the placing call go into
// the transaction of the record: a placement is two writes, its intent and
// then everything the reply brings.
TEST(OrderTracking, EventsDuringAPlacementAreStoredWithItsRecord) {
  struct Case {
    const char* name;
    // An empty quantity leaves the event's FilledQuantity unset.
    std::vector<std::pair<exchutil::OrderStatus, const char*>> events;  // status, filled quantity
    bool accepted, closed;
    const char* filled;
    std::size_t told;  // the states the listeners see: the new record, then each change
    std::vector<std::string> warnings;
  };
  using S = exchutil::OrderStatus;
  const Case cases[] = {
      {"filled", {{S::kFilled, ""}}, true, true, "3", 2, {}},
      {"accepted, then partly filled",
       {{S::kOpen, ""}, {S::kPartiallyFilled, "1"}},
       true,
       false,
       "1",
       3,
       {}},
      {"a second fill is refused",
       {{S::kFilled, ""}, {S::kFilled, ""}},
       true,
       true,
       "3",
       2,
       {"cannot fill"}},
      // No status a connector reads: refused, the record as placed.
      {"no status", {{static_cast<S>(9), ""}}, false, false, "0", 1, {"cannot change"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
      exchutil::Order o{
          .ID = "ex-7", .Side = opts.Side, .TotalQuantity = opts.Quantity, .Price = opts.Price};
      for (const auto& [status, filled] : c.events) {
        // Starts from the reply's terms, which carry no filled quantity, so an amount is present
        // only where the case names one.
        exchutil::Order e = o;
        if (*filled != 0) e.FilledQuantity = D(filled);
        // One thread for each event, joined before the next starts, so the events arrive in the
        // order listed and not side by side.
        std::thread broker_task([&] { f.events.Deliver(status, e); });
        broker_task.join();
      }
      return o;
    };
    ASSERT_TRUE(f.ex->PlaceOrder(
        Context(),
        {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("3"), .Price = D("1")}));
    f.manager->Close();
    // The first commit stores the intent before the request goes out. The second holds the record,
    // the changes of the held events and the close of the intent, so no reader can see the order
    // without the events that came with its reply.
    EXPECT_EQ(f.db->commits, 2);
    Order o = f.db->Only();
    EXPECT_EQ(IsSetTime(o.AcceptedAt), c.accepted);
    EXPECT_EQ(IsSetTime(o.ClosedAt), c.closed);
    EXPECT_EQ(o.FilledQuantity, D(c.filled));
    ASSERT_EQ(f.db->Intents().size(), 1u);
    EXPECT_EQ(f.db->Intents()[0].Outcome, kIntentPlaced);
    std::vector<std::string> warnings;
    for (const auto& w : f.sink->Warnings()) warnings.push_back(w["message"]);
    EXPECT_EQ(warnings, c.warnings);
    // The listeners' tasks run in no fixed order: among what they were told
    // are the new record and the stored state.
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.told.size(), c.told);
    // Although the record and its changes are committed together, the listeners still get the
    // record as first placed, with no times and nothing filled, and then each later state.
    EXPECT_TRUE(std::any_of(f.told.begin(), f.told.end(), [](const Order& t) {
      return !IsSetTime(t.AcceptedAt) && !IsSetTime(t.ClosedAt) && t.FilledQuantity.IsZero();
    }));
    EXPECT_TRUE(std::any_of(f.told.begin(), f.told.end(), [&](const Order& t) {
      return t.AcceptedAt == o.AcceptedAt && t.ClosedAt == o.ClosedAt &&
             t.FilledQuantity == o.FilledQuantity;
    }));
  }
}

// The record's transaction fails: neither the record nor the fill that
// came with it is stored, the intent stays open, and the fill is not
// lost: it is matched with the open intent once the placement has ended.
TEST(OrderTracking, AFillHeldForARecordThatCannotBeStoredIsNotLost) {
  Fixture f;
  f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    {
      // The intent is stored: the record's commit is the one that fails.
      std::lock_guard lock(f.db->mu);
      // Set from inside the placing call because the intent's commit is over by then. Set any
      // earlier, it would hit the intent and the request would not be sent as this test needs.
      f.db->commit_failures = 1;
    }
    return f.FillDuring(opts, "ex-7");
  };
  // The placement still succeeds for the caller, as the exchange has the order even though the
  // store does not.
  ASSERT_TRUE(f.ex->PlaceOrder(
      Context(),
      {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("3"), .Price = D("1")}));
  EXPECT_TRUE(f.manager->StoreFailure());
  // The held fill is matched with the open intent by a task that may finish after PlaceOrder has
  // returned, so the test polls. The rows are read under the database's lock because that task may
  // be writing them.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(f.db->mu);
    return !f.db->rows.empty() && IsSetTime(f.db->rows.begin()->second.ClosedAt);
  }));
  f.manager->Close();
  Order o = f.db->Only();
  EXPECT_EQ(o.ExternalID, "ex-7");
  EXPECT_TRUE(IsSetTime(o.ClosedAt));
  EXPECT_EQ(o.FilledQuantity, D("3"));
  ASSERT_EQ(f.db->Intents().size(), 1u);
  EXPECT_EQ(f.db->Intents()[0].Outcome, kIntentPlaced);
}

TEST(OrderTracking, OnlyEventsWithoutARecordWaitForPlacements) {
  Fixture f;
  f.Store("1", "0", true);  // "ex-1", placed earlier
  // Holds the first placement inside the exchange call, so that there is a placement in flight
  // during the whole middle part of the test.
  Gate slow;
  std::atomic<bool> first = true;
  f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    // The exchange gives true once and false from then on, so the first call to arrive is
    // "ex-slow" and later ones are "ex-fast". The test waits for the slow one to enter before it
    // places the other, which fixes who is first.
    exchutil::Order o{.ID = first.exchange(false) ? "ex-slow" : "ex-fast",
                      .Side = opts.Side,
                      .TotalQuantity = opts.Quantity,
                      .Price = opts.Price};
    if (o.ID == "ex-slow") {
      slow.Pass();
    } else {
      // Published before the placement reply, as a live stream may.
      std::thread broker_task([&] { f.events.Deliver(exchutil::OrderStatus::kOpen, o); });
      broker_task.join();
    }
    return o;
  };
  std::thread slow_placement([&] {
    EXPECT_TRUE(f.ex->PlaceOrder(Context(), {.Side = exchutil::Side::kBuy, .Quantity = D("1")}));
  });
  // Without this wait the event below could come before any placement was in flight, and the test
  // would prove nothing.
  slow.WaitEntered(1);

  // An order with a record changes at once, placement or not.
  f.events.Deliver(exchutil::OrderStatus::kFilled, exchutil::Order{.ID = "ex-1"});
  {
    std::lock_guard lock(f.db->mu);
    // The slow placement has no record yet, so "ex-1" is the only row and begin() must be it.
    const Order& o = f.db->rows.begin()->second;
    EXPECT_TRUE(o.ClosedAt.has_value());
  }

  // An event that came before its record is applied once that is stored,
  // while the other placement is still in flight.
  ASSERT_TRUE(f.ex->PlaceOrder(Context(), {.Side = exchutil::Side::kBuy, .Quantity = D("2")}));
  bool accepted = false;
  // Gives up after 10000 rounds of at least a millisecond each, some ten seconds. The database's
  // lock is released before each sleep so that the task storing the change can take it.
  for (int i = 0; i < 10000 && !accepted; ++i) {
    {
      std::lock_guard lock(f.db->mu);
      for (const auto& [id, o] : f.db->rows) accepted |= o.ExternalID == "ex-fast" && o.AcceptedAt;
    }
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(accepted);

  // An event for an order this system never placed waits for the last
  // placement and then ends in its warning.
  f.events.Deliver(exchutil::OrderStatus::kCancelled, exchutil::Order{.ID = "ex-elsewhere"});
  // No warning yet: while "ex-slow" is in flight its exchange id is not known, so the event might
  // belong to it and cannot be judged.
  EXPECT_TRUE(f.sink->Warnings().empty());
  slow.Open();
  slow_placement.join();
  f.manager->Close();
  auto warnings = f.sink->Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "cannot cancel");
  // "ex-1", "ex-slow" and "ex-fast". The event for "ex-elsewhere" made no record.
  EXPECT_EQ(f.db->rows.size(), 3u);
}

TEST(OrderTracking, OrdersComeFromTheRecords) {
  Fixture f;
  // Has an offset and a fraction of a second on purpose: in the filter it must appear in UTC and
  // cut to whole seconds, 12:41:00.75+01:00 as 11:41:00Z.
  const Time s = *Time::ParseRFC3339("2024-02-19T12:41:00.75+01:00");
  const Time e = *Time::ParseRFC3339("2024-02-20T00:00:00Z");
  using Filters = std::map<std::string, std::string>;
  const std::string id = f.identity.ID;
  struct Case {
    exchutil::OrderOptions opts;
    uint64_t limit;
    Filters filters;
    std::string sort;
  };
  const asset::Symbol btc("BTC", "USDT");
  // Open and partly filled orders are selected and sorted by the time they were accepted, filled
  // and cancelled ones by the time they were closed. Without a StartTime the lower bound is the
  // zero time, and without a Limit the query asks for 4096 records.
  const Case cases[] = {
      {{.Symbol = btc, .Status = exchutil::OrderStatus::kOpen},
       4096,
       {{"identity_id_eq", id},
        {"symbol_eq", "BTC_USDT"},
        {"closed_eq", "false"},
        {"accepted_eq", "true"},
        {"accepted_at_ge", "0001-01-01T00:00:00Z"}},
       "accepted_at"},
      {{.Symbol = btc,
        .StartTime = s,
        .Limit = 5,
        .Side = exchutil::Side::kBuy,
        .Status = exchutil::OrderStatus::kPartiallyFilled},
       5,
       {{"identity_id_eq", id},
        {"symbol_eq", "BTC_USDT"},
        {"side_eq", "buy"},
        {"closed_eq", "false"},
        {"accepted_eq", "true"},
        {"filled_quantity_gt", "0"},
        {"accepted_at_ge", "2024-02-19T11:41:00Z"}},
       "accepted_at"},
      {{.Symbol = btc, .EndTime = e, .Status = exchutil::OrderStatus::kFilled},
       4096,
       {{"identity_id_eq", id},
        {"symbol_eq", "BTC_USDT"},
        {"closed_eq", "true"},
        {"accepted_eq", "true"},
        {"cancelled_eq", "false"},
        {"closed_at_ge", "0001-01-01T00:00:00Z"},
        {"closed_at_le", "2024-02-20T00:00:00Z"}},
       "closed_at"},
      {{.Symbol = btc, .Status = exchutil::OrderStatus::kCancelled},
       4096,
       {{"identity_id_eq", id},
        {"symbol_eq", "BTC_USDT"},
        {"closed_eq", "true"},
        {"accepted_eq", "true"},
        {"cancelled_eq", "true"},
        {"closed_at_ge", "0001-01-01T00:00:00Z"}},
       "closed_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts.Status ? exchutil::OrderStatusWord(*c.opts.Status) : "none");
    ASSERT_TRUE(f.ex->Orders(Context(), c.opts).has_value());
    const httpserver::Query& q = f.db->last_query;
    EXPECT_EQ(q.Limit, c.limit);
    EXPECT_EQ(q.Page, 1u);
    EXPECT_EQ(q.Filters, c.filters);
    ASSERT_EQ(q.SortKeys.size(), 1u);
    EXPECT_EQ(q.SortKeys[0].Key, c.sort);
    // Newest first, so that a limit cuts off the oldest records and not the latest.
    EXPECT_FALSE(q.SortKeys[0].Asc);
  }

  // The page lists the newest record first, as the descending sort asks, and Orders turns it
  // round: "new", "old" comes back as "old", "new".
  f.db->page.orders = {Record("new", exchutil::Side::kBuy, "2", "1", "1"),
                       Record("old", exchutil::Side::kSell, "1", "3", "0.5")};
  auto got = f.ex->Orders(Context(), {.Symbol = btc, .Status = exchutil::OrderStatus::kFilled});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (exchutil::Order{.ID = "old",
                                        .Side = exchutil::Side::kSell,
                                        .TotalQuantity = D("3"),
                                        .FilledQuantity = D("0.5"),
                                        .Price = D("1")}));
  EXPECT_EQ((*got)[1].ID, "new");
  // The answers come from the records alone; the exchange was not asked once. A request without a
  // status, below, is refused.
  EXPECT_EQ(f.inner->orders_calls, 0);
  EXPECT_FALSE(f.ex->Orders(Context(), {.Symbol = btc}).has_value());
}

TEST(OrderTracking, CloseEndsTheSubscriptionEvenWhenTheInnerExchangeFails) {
  Fixture f;
  // The subscription has to end even though the inner Close fails, otherwise events would go on
  // reaching an exchange that its owner has given up. A second Close may then succeed, and must
  // not unsubscribe again.
  f.inner->close_error = errutil::NewStatus(500, "busy");
  EXPECT_TRUE(f.ex->Close().Is(f.inner->close_error));
  EXPECT_EQ(f.events.unsubscribed, 1);
  f.inner->close_error = Error();
  EXPECT_FALSE(f.ex->Close());
  EXPECT_EQ(f.events.unsubscribed, 1);
}

// The lookups by which outcomes are learnt are the exchange's, through the
// tracking link as through any other.
TEST(OrderTracking, OrderLookupsReachTheInnerExchange) {
  Fixture f;
  const asset::Symbol btc("BTC", "USDT");
  // Answers with a fixed ID, while the lookup by ID below echoes its argument. The two results
  // show that each call reaches its own function, and that the ID is passed on unchanged.
  f.inner->lookup = [](const asset::Symbol&, std::string_view) {
    return Result<exchutil::OrderLookup>(exchutil::OrderLookup{.order = {.ID = "by-client"}});
  };
  f.inner->lookup_id = [](const asset::Symbol&, std::string_view id) {
    return Result<exchutil::OrderLookup>(exchutil::OrderLookup{.order = {.ID = std::string(id)}});
  };
  auto by_client = f.ex->OrderByClientID(Context(), btc, "c-1", Now());
  ASSERT_TRUE(by_client) << by_client.error().Text();
  EXPECT_EQ(by_client->order.ID, "by-client");
  auto by_id = f.ex->OrderByID(Context(), btc, "ex-7");
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ(by_id->order.ID, "ex-7");
}

TEST(OrderTracking, RecordJSON) {
  Order o = Record("ex-1", exchutil::Side::kBuy, "100.50", "1", "0");
  o.ID = "cn8qk3m9cv1p4ra0rtdg";
  o.Symbol = asset::Symbol("BTC", "USDT");
  o.PlacedAt = *Time::ParseRFC3339("2024-02-19T12:41:00.120+01:00");
  // Set only to show that it does not appear in the text expected below.
  o.ArchivedAt = Now();
  nlohmann::ordered_json j;
  to_json(j, o);
  // Taken out to keep the expected text to the order's own fields; the test below covers the
  // identity.
  j.erase("identity");
  // ordered_json keeps the keys in the order they were added, so this also fixes the order of the
  // fields. Decimals lose their trailing zeros (100.50 becomes 100.5), times are turned to UTC
  // (12:41:00.120+01:00 becomes 11:41:00.12Z), an unset Cancelled reads false and unset times read
  // as the zero time.
  EXPECT_EQ(j.dump(),
            R"({"id":"cn8qk3m9cv1p4ra0rtdg","external_id":"ex-1","symbol":"BTC_USDT",)"
            R"("side":"buy","price":"100.5","total_quantity":"1","filled_quantity":"0",)"
            R"("cancelled":false,"manual":false,"placed_at":"2024-02-19T11:41:00.12Z",)"
            R"("accepted_at":"0001-01-01T00:00:00Z","closed_at":"0001-01-01T00:00:00Z"})");
}

// The text written straight must be the tree's dump byte for byte, over
// every kind of field value: texts that need escapes or hold invalid UTF-8,
// unset, false and true flags, unset, zero and offset times, decimals of
// every size.
TEST(OrderTracking, RecordJSONTextIsTheTreesDump) {
  auto at = [](const char* text) { return *Time::ParseRFC3339(text); };
  Order base = Record("ex-1", exchutil::Side::kBuy, "64000.5", "0.25", "0");
  base.ID = "cn8qk3m9cv1p4ra0rtdg";
  base.Symbol = asset::Symbol("BTC", "USDT");
  base.PlacedAt = at("2024-02-19T12:41:00.120+01:00");
  base.Identity.ID = "cn8qk3m9cv1p4ra0rtd0";
  base.Identity.Type = "binance";
  base.Identity.Codename = "brave-otter";
  base.Identity.CreatedAt = at("2024-01-02T03:04:05.000000006Z");

  // Each function alters a copy of base, so a case differs from "plain" only in what it names. The
  // control characters are given with an explicit length of 10, because the text has a NUL in it
  // and would otherwise end there.
  std::vector<std::pair<std::string, std::function<void(Order&)>>> cases = {
      {"plain", [](Order&) {}},
      {"empty texts and zero times",
       [&](Order& o) {
         o = Order();
         o.Price = Decimal();
       }},
      {"quote and backslash", [&](Order& o) { o.ExternalID = R"(a"b\c)"; }},
      {"control characters",
       [&](Order& o) { o.ExternalID = std::string("\b\f\n\r\t\x01\x1f\x7f\0z", 10); }},
      {"multi-byte UTF-8", [&](Order& o) { o.Identity.Codename = "caf\xc3\xa9 \xf0\x9f\x9a\x80"; }},
      {"invalid UTF-8",
       [&](Order& o) {
         // The literal is split because a hex escape takes every hex digit that follows it:
         // written as one, the b would become part of the \xfe escape.
         o.ExternalID =
             "a\xff\xfe"
             "b\xc3";
         o.Identity.Type = "\xe2\x82x\xc0\xaf\xed\xa0\x80";
         o.Side = exchutil::Side::kSell;
       }},
      {"set flags",
       [&](Order& o) {
         o.Cancelled = true;
         o.Manual = true;
       }},
      {"flag set false", [&](Order& o) { o.Cancelled = false; }},
      {"times set, zero and with offsets",
       [&](Order& o) {
         o.AcceptedAt = at("2024-02-19T12:41:00.5-03:30");
         // An optional that holds the zero time, unlike base, where ClosedAt is unset. The text
         // and the tree have to treat both alike.
         o.ClosedAt = Time();
         // The offset moves this instant to the day before: it is 21:19:05 on 1 January in UTC.
         o.Identity.CreatedAt = at("2024-01-02T03:04:05+05:45");
         o.ArchivedAt = at("2024-03-01T00:00:00Z");
       }},
      {"closed, never accepted",
       [&](Order& o) { o.ClosedAt = at("2030-12-31T23:59:59.999999999Z"); }},
      {"decimals small, negative and huge",
       [&](Order& o) {
         o.Price = D("-0.000000000000000001");
         // More digits than a double or a 64-bit integer can hold, so a writer that took a
         // shortcut through either would differ from the tree.
         o.TotalQuantity = D("123456789012345678901234567890123456789012.5");
         o.FilledQuantity = D("1.500");
       }},
  };
  for (const auto& [name, change] : cases) {
    Order o = base;
    change(o);
    nlohmann::ordered_json j;
    to_json(j, o);
    // The replace handler is needed because dump throws on invalid UTF-8 by default. It also fixes
    // what AppendJSON must write for such bytes: the same replacement as the library's. An indent
    // of -1 gives the compact form.
    std::string want = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string got = "[";  // appends to what is there
    AppendJSON(got, o);
    EXPECT_EQ(got, "[" + want) << name;
  }
}

}  // namespace
}  // namespace qv::order

namespace qv::order {
namespace {

// The placement used by the tests below. OpenIntent builds its intents with the same symbol, side,
// quantity and price.
exchutil::PlaceOrderOptions Buy() {
  return {.Symbol = kBTC, .Side = exchutil::Side::kBuy, .Quantity = D("0.5"), .Price = D("100")};
}

// A fill that came during a placement answered 500 is matched with the
// placement's intent once the placement has ended, even when the manager
// closes meanwhile (the engine stopping): the order is recorded, not left
// of unknown outcome.
TEST(OrderTracking, AFillHeldByAPlacementIsStoredWhileTheManagerCloses) {
  Fixture f;
  f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    (void)f.FillDuring(opts, "ex-5");
    // Called from inside the placing call, so the manager's Close must not wait for this
    // placement: it would wait for itself. Waiting for placements is the work of the Exchange's
    // Close.
    f.manager->Close();
    // After a 500 the exchange may or may not have the order. It is the fill delivered just before
    // that settles it, by way of the open intent.
    return Fail(errutil::NewStatus(500, "oops"));
  };
  ASSERT_FALSE(f.ex->PlaceOrder(Context(), Buy()).has_value());
  // Polled, because the held fill is matched after the placement has ended and PlaceOrder may
  // return before that is stored.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(f.db->mu);
    return !f.db->rows.empty() && IsSetTime(f.db->rows.begin()->second.ClosedAt);
  }));
  Order o = f.db->Only();
  EXPECT_EQ(o.ExternalID, "ex-5");
  EXPECT_EQ(o.FilledQuantity, Buy().Quantity);
  ASSERT_EQ(f.db->Intents().size(), 1u);
  EXPECT_EQ(f.db->Intents()[0].Outcome, kIntentPlaced);
}

TEST(OrderTracking, AnOrderThatCannotBeRecordedStopsThePlacingUntilTheStoreTakesWrites) {
  Fixture f;
  std::vector<std::string> told;
  // told is read right after PlaceOrder, with no lock and without closing the manager, so the
  // callback has to run before that call returns.
  f.manager->OnStoreFailure([&](const Error& cause) { told.push_back(cause.Text()); });
  const Error full = NewError("database or disk is full");
  f.db->create_error = full;

  // The exchange took it: the caller gets it, the real cause is logged
  // with the exchange id, and the owner is told.
  auto placed = f.ex->PlaceOrder(Context(), Buy());
  ASSERT_TRUE(placed.has_value());
  auto errors = f.sink->AtLevel("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "cannot save");
  EXPECT_EQ(errors[0]["error"], "database or disk is full");
  EXPECT_EQ(errors[0]["exchange_id"], placed->ID);
  EXPECT_EQ(errors[0]["symbol"], "BTC_USDT");
  EXPECT_EQ(told, std::vector<std::string>{"database or disk is full"});
  // Its intent stays open: the next activation finds it.
  ASSERT_EQ(f.db->Intents().size(), 1u);
  EXPECT_FALSE(f.db->Intents()[0].ClosedAt);

  // Nothing more goes out, whatever the store does meanwhile.
  f.db->create_error = Error();
  auto refused = f.ex->PlaceOrder(Context(), Buy());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errutil::Code(refused.error()), 503);
  EXPECT_TRUE(refused.error().Is(full));
  // Still the one call from before: the refusal happened before anything was sent.
  EXPECT_EQ(f.inner->place_calls, 1);

  // A start's check: refused while the store refuses writes, then clear.
  f.db->probe_error = full;
  EXPECT_TRUE(f.manager->CheckStore(Context()).Is(full));
  EXPECT_TRUE(f.manager->StoreFailure());
  f.db->probe_error = Error();
  EXPECT_FALSE(f.manager->CheckStore(Context()));
  EXPECT_FALSE(f.manager->StoreFailure());
  EXPECT_TRUE(f.ex->PlaceOrder(Context(), Buy()).has_value());
  EXPECT_EQ(f.inner->place_calls, 2);

  // An intent that cannot be stored: nothing is sent at all.
  f.db->intent_error = full;
  auto unsent = f.ex->PlaceOrder(Context(), Buy());
  ASSERT_FALSE(unsent.has_value());
  EXPECT_TRUE(unsent.error().Is(full));
  EXPECT_EQ(f.inner->place_calls, 2);
  // The intent that could not be stored is reported to the owner as well, as the second store
  // failure.
  EXPECT_EQ(told.size(), 2u);
}

TEST(OrderTracking, ASentPlacementOutlivesTheCallerAndCloseWaitsForIt) {
  Fixture f;
  Gate gate;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ctx_seen_done{false};
  f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    gate.Pass();
    return exchutil::Order{.ID = "late", .Side = opts.Side, .TotalQuantity = opts.Quantity};
  };
  std::thread placing([&] { EXPECT_TRUE(f.ex->PlaceOrder(ctx, Buy()).has_value()); });
  // Makes sure that the request is with the exchange before the caller's context ends. Cancelled
  // earlier, the placement would be refused unsent, as in the second half of this test.
  gate.WaitEntered(1);
  cancel();  // a hard stop while the exchange has the request
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    EXPECT_FALSE(f.ex->Close());
    closed = true;
  });
  // Gives Close time to return too early if it does not wait. The pause can only make the test
  // miss such an error; it cannot fail code that waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load());
  // The inner exchange must stay open until the placement has its reply, so its Close comes after
  // the wait and not before.
  EXPECT_EQ(f.inner->close_calls, 0);
  gate.Open();
  placing.join();
  closing.join();
  EXPECT_EQ(f.inner->close_calls, 1);
  EXPECT_EQ(f.db->Only().ExternalID, "late");
  (void)ctx_seen_done;

  // A stop before anything went out sends nothing.
  Fixture g;
  auto [done_ctx, done] = WithCancel(Context::Background());
  done();
  // With the context done beforehand, neither the request nor an intent may exist afterwards. An
  // intent without a request would be looked up at the next start for nothing.
  EXPECT_FALSE(g.ex->PlaceOrder(done_ctx, Buy()).has_value());
  EXPECT_EQ(g.inner->place_calls, 0);
  EXPECT_TRUE(g.db->Intents().empty());
}

TEST(OrderTracking, TheIntentGoesBeforeTheRequestAndEndsWithItsOutcome) {
  struct Case {
    const char* name;
    // An empty Error stands for a reply that placed the order.
    Error reply;  // none: placed
    const char* outcome;
    bool unknown_logged;
  };
  // The outcome depends on what the error proves. A 400 and ErrNotSent, even wrapped, show that no
  // order exists, so the intent closes as not placed. A 500 or a deadline proves nothing, so the
  // intent stays open and the doubt is logged.
  const Case cases[] = {
      {"placed", Error(), "placed", false},
      {"refused", errutil::NewStatus(400, "custom: insufficient funds"), "not_placed", false},
      {"never sent", WrapError(httpclient::ErrNotSent, "POST http://127.0.0.1:1: refused"),
       "not_placed", false},
      {"answered 500", errutil::NewStatus(500, "internal server error"), "", true},
      {"no answer", ErrDeadlineExceeded, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
      // Stored before the request, with the client order id it carries.
      auto intents = f.db->Intents();
      // EXPECT with an if, because ASSERT returns from the function without a value and this one
      // has to return a Result.
      EXPECT_EQ(intents.size(), 1u);
      if (intents.size() == 1) {
        EXPECT_FALSE(opts.client_order_id.empty());
        EXPECT_EQ(intents[0].client_order_id, opts.client_order_id);
        EXPECT_FALSE(intents[0].ClosedAt);
      }
      if (c.reply) return Fail(c.reply);
      return exchutil::Order{.ID = "ex-9", .Side = opts.Side, .TotalQuantity = opts.Quantity};
    };
    (void)f.ex->PlaceOrder(Context(), Buy());
    f.manager->Close();
    auto intents = f.db->Intents();
    ASSERT_EQ(intents.size(), 1u);
    const Intent& i = intents[0];
    EXPECT_EQ(i.Symbol, kBTC);
    EXPECT_EQ(i.Side, exchutil::Side::kBuy);
    EXPECT_EQ(i.Quantity, D("0.5"));
    EXPECT_EQ(i.Price, D("100"));
    EXPECT_EQ(i.Identity.ID, f.identity.ID);
    EXPECT_EQ(i.Outcome, c.outcome);
    // The close time and the outcome go together: an intent has both or neither.
    EXPECT_EQ(i.ClosedAt.has_value(), std::string_view(c.outcome) != "");
    EXPECT_EQ(i.ExternalID, c.reply ? "" : "ex-9");
    auto errors = f.sink->AtLevel("error");
    ASSERT_EQ(errors.size(), c.unknown_logged ? 1u : 0u);
    if (c.unknown_logged) {
      // The log record carries the order's terms and its client order id, so that the order can be
      // looked for on the exchange by hand.
      EXPECT_EQ(errors[0]["message"], "placement outcome unknown");
      EXPECT_EQ(errors[0]["symbol"], "BTC_USDT");
      EXPECT_EQ(errors[0]["side"], "buy");
      EXPECT_EQ(errors[0]["quantity"], "0.5");
      EXPECT_EQ(errors[0]["price"], "100");
      EXPECT_EQ(errors[0]["identity_id"], f.identity.ID);
      EXPECT_EQ(errors[0]["client_order_id"], i.client_order_id);
    }
  }
}

TEST(OrderTracking, AnActivationResolvesTheIntentsLeftOpen) {
  Fixture f;
  // Puts an open intent straight into the database, as an earlier run would have left it. It sells
  // 2 at 50, the terms the lookup below answers with.
  auto intent = [&](const char* client_id) {
    Intent i{.ID = NewSortableID(),
             .Identity = f.identity,
             .client_order_id = client_id,
             .Symbol = kBTC,
             .Side = exchutil::Side::kSell,
             .Quantity = D("2"),
             .Price = D("50"),
             .Manual = false,
             .CreatedAt = Now(),
             .ClosedAt = std::nullopt,
             .Outcome = {},
             .ExternalID = {}};
    f.db->intents[i.ID] = i;
    return i.ID;
  };
  const std::string filled = intent("c-filled");
  const std::string never = intent("c-never");
  const std::string cannot = intent("c-cannot");
  // Three answers for three intents: the order was found, it surely does not exist, or the
  // exchange has no such lookup. Only the first two settle an intent. The found order is filled
  // but names no filled quantity, so its record ends at the total of 2.
  f.inner->lookup = [](const asset::Symbol& s,
                       std::string_view id) -> Result<exchutil::OrderLookup> {
    EXPECT_EQ(s, kBTC);
    if (id == "c-filled") {
      return exchutil::OrderLookup{.order = {.ID = "ex-f",
                                             .Side = exchutil::Side::kSell,
                                             .TotalQuantity = D("2"),
                                             .Price = D("50")},
                                   .status = exchutil::OrderStatus::kFilled};
    }
    if (id == "c-never") return Fail(exchutil::ErrNoSuchOrder);
    return Fail(exchutil::ErrNoClientOrderLookup);
  };
  ASSERT_FALSE(f.ex->Init(Context()));
  f.manager->Close();

  std::map<std::string, Intent> after;
  for (const Intent& i : f.db->Intents()) after[i.ID] = i;
  EXPECT_EQ(after[filled].Outcome, "placed");
  EXPECT_EQ(after[filled].ExternalID, "ex-f");
  EXPECT_EQ(after[never].Outcome, "not_placed");
  EXPECT_FALSE(after[cannot].ClosedAt);  // still shown as unknown
  Order o = f.db->Only();
  EXPECT_EQ(o.ExternalID, "ex-f");
  EXPECT_EQ(o.Side, exchutil::Side::kSell);
  EXPECT_TRUE(o.ClosedAt.has_value());
  EXPECT_EQ(o.FilledQuantity, D("2"));
  // One record of what is left, whatever was open before.
  auto errors = f.sink->AtLevel("error");
  // A single log record sums up the intents left, with their count and ids, instead of one for
  // each intent.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "placements of unknown outcome");
  EXPECT_EQ(errors[0]["count"], 1);
  EXPECT_EQ(errors[0]["intent_ids"], nlohmann::json::array({cannot}));

  // A second activation finds only the one that could not be asked.
  Fixture g;
  g.db->intents = f.db->intents;
  g.identity = f.identity;
  // The Exchange that Fixture built keeps the identity it was made with, so a new one is needed
  // for the identity named in the copied intents. The intents already closed must not be counted
  // again.
  auto ex = NewExchange(g.manager, g.inner, g.events, f.identity);
  ASSERT_FALSE(ex->Init(Context()));
  errors = g.sink->AtLevel("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["count"], 1);
}

// An activation and a new subscription of the stream have to bring the open records to the same
// state. The four records cover a part filled meanwhile, a fill, a cancellation and an order
// accepted without any fill.
TEST(OrderTracking, OpenRecordsFollowTheExchangeAtActivationAndResubscription) {
  struct Case {
    const char* name;
    bool lists_closed;  // the exchange lists filled and cancelled orders
    bool via_stream;    // a resubscription, not an activation
  };
  for (const Case& c : {Case{"open orders only, activation", false, false},
                        Case{"open orders only, resubscription", false, true},
                        Case{"closed orders too, activation", true, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Store names each order "ex-1", so the row is put back under the exchange id this test wants,
    // with its record id unchanged.
    auto store = [&](const char* id, bool accepted) {
      Order o = f.Store("1", "0", accepted);
      f.db->rows.erase(o.ID);
      o.ExternalID = id;
      f.db->rows[o.ID] = o;
      return o.ID;
    };
    const std::string partly = store("ex-part", false);
    const std::string gone = store("ex-gone", true);
    const std::string cancelled = store("ex-cancelled", true);
    const std::string quiet = store("ex-quiet", false);
    {
      std::lock_guard lock(f.db->mu);
      // The database answers the query for open records with page.orders, so the rows have to be
      // listed there too. Without this the refresh would find nothing to compare.
      for (auto& [id, o] : f.db->rows) f.db->page.orders.push_back(o);
    }
    f.inner->list =
        [&](const exchutil::OrderOptions& opts) -> Result<std::vector<exchutil::Order>> {
      EXPECT_EQ(opts.Symbol, kBTC);
      if (opts.Status == exchutil::OrderStatus::kOpen) {
        // Only "ex-part" and "ex-quiet" are still open. The other two records are off this list,
        // so they must have ended, and the question is how.
        return std::vector<exchutil::Order>{{.ID = "ex-part",
                                             .Side = exchutil::Side::kBuy,
                                             .TotalQuantity = D("1"),
                                             .FilledQuantity = D("0.4")},
                                            {.ID = "ex-quiet",
                                             .Side = exchutil::Side::kBuy,
                                             .TotalQuantity = D("1"),
                                             .FilledQuantity = D("0")}};
      }
      // An exchange that lists only open orders refuses the other statuses. The refresh must not
      // fail for that; it closes the records that are off the open list as filled, since it has no
      // sign of a cancellation.
      if (!c.lists_closed) return Fail(errutil::NewStatus(400, "invalid order status"));
      if (opts.Status == exchutil::OrderStatus::kCancelled) {
        return std::vector<exchutil::Order>{{.ID = "ex-cancelled"}};
      }
      return std::vector<exchutil::Order>{{.ID = "ex-gone"}};
    };
    if (c.via_stream) {
      // The hook has to be in place from construction, since this case does not call Init.
      ASSERT_TRUE(f.events.stream_subscribed);
      f.events.stream_subscribed(Context());
    } else {
      ASSERT_FALSE(f.ex->Init(Context()));
    }
    f.manager->Close();
    // Only records still open, and only those of this identity, are asked for.
    EXPECT_EQ(f.db->last_query.Filters["closed_eq"], "false");
    EXPECT_EQ(f.db->last_query.Filters["identity_id_eq"], f.identity.ID);
    Order p = f.db->rows[partly];
    EXPECT_EQ(p.FilledQuantity, D("0.4"));
    EXPECT_TRUE(p.AcceptedAt.has_value());
    EXPECT_FALSE(p.ClosedAt.has_value());
    EXPECT_TRUE(f.db->rows[quiet].AcceptedAt.has_value());
    Order g = f.db->rows[gone];
    EXPECT_TRUE(g.ClosedAt.has_value());
    EXPECT_EQ(g.Cancelled, std::optional<bool>(false));
    EXPECT_EQ(g.FilledQuantity, D("1"));
    Order x = f.db->rows[cancelled];
    EXPECT_TRUE(x.ClosedAt.has_value());
    // Without closed lists, "not open" is all the exchange says.
    EXPECT_EQ(x.Cancelled, std::optional<bool>(c.lists_closed));
  }
}

// A record whose order left the open list ends as the exchange's own
// lookup of that order says: cancelled (expired, rejected) with what was
// executed, filled with its executed quantity; an order the exchange does
// not know, or a lookup that fails, leaves the record open.
TEST(OrderTracking, ARecordThatLeftTheOpenListEndsAsTheExchangeLooksItUp) {
  // The ID is left empty here and filled in by lookup_id, which answers with the id it was asked
  // for.
  auto lookup = [](exchutil::OrderStatus status, const char* filled) {
    return exchutil::OrderLookup{.order = {.ID = "",
                                           .Side = exchutil::Side::kBuy,
                                           .TotalQuantity = D("1"),
                                           .FilledQuantity = D(filled)},
                                 .status = status};
  };
  struct Case {
    const char* id;
    Result<exchutil::OrderLookup> answer;
    bool closed;
    std::optional<bool> cancelled;
    const char* filled;
    bool accepted;
  };
  // Each record starts with a total of 1, nothing filled and never accepted. An answer that fits
  // sets the acceptance too. "ex-over" claims 2 filled of 1, so the whole change is refused and
  // the record stays open and unaccepted. A partly filled order that has left the open list takes
  // its quantity of 0.6 but stays open.
  const Case cases[] = {
      {"ex-cancelled", lookup(exchutil::OrderStatus::kCancelled, "0.3"), true, true, "0.3", true},
      {"ex-cancelled-unfilled", lookup(exchutil::OrderStatus::kCancelled, "0"), true, true, "0",
       true},
      {"ex-filled", lookup(exchutil::OrderStatus::kFilled, "1"), true, false, "1", true},
      {"ex-part", lookup(exchutil::OrderStatus::kPartiallyFilled, "0.6"), false, std::nullopt,
       "0.6", true},
      {"ex-open", lookup(exchutil::OrderStatus::kOpen, "0"), false, std::nullopt, "0", true},
      {"ex-over", lookup(exchutil::OrderStatus::kFilled, "2"), false, std::nullopt, "0", false},
      {"ex-unknown", Fail(exchutil::ErrNoSuchOrderID), false, std::nullopt, "0", false},
      {"ex-failing", Fail(errutil::NewStatus(503, "busy")), false, std::nullopt, "0", false},
  };
  for (bool via_stream : {false, true}) {
    SCOPED_TRACE(via_stream ? "resubscription" : "activation");
    Fixture f;
    std::map<std::string, std::string> ids;  // exchange id -> record id
    for (const Case& c : cases) {
      Order o = f.Store("1", "0", false);
      f.db->rows.erase(o.ID);
      o.ExternalID = c.id;
      f.db->rows[o.ID] = o;
      f.db->page.orders.push_back(o);
      ids[c.id] = o.ID;
    }
    std::atomic<int> closed_lists{0};
    f.inner->list =
        [&](const exchutil::OrderOptions& opts) -> Result<std::vector<exchutil::Order>> {
      // An empty open list makes every record one that has left it, so each has to be looked up.
      if (opts.Status == exchutil::OrderStatus::kOpen) return std::vector<exchutil::Order>{};
      // Counts requests for filled or cancelled lists. None may come, because the lookup of the
      // single order already gives a definite answer.
      ++closed_lists;
      return Fail(errutil::NewStatus(400, "invalid order status"));
    };
    f.inner->lookup_id = [&](const asset::Symbol& s,
                             std::string_view id) -> Result<exchutil::OrderLookup> {
      EXPECT_EQ(s, kBTC);
      for (const Case& c : cases) {
        if (id != c.id) continue;
        if (!c.answer) return Fail(c.answer.error());
        exchutil::OrderLookup out = *c.answer;
        out.order.ID = std::string(id);
        return out;
      }
      // A lookup of an id that no record here has fails the test.
      ADD_FAILURE() << id;
      return Fail(exchutil::ErrNoSuchOrderID);
    };
    if (via_stream) {
      ASSERT_TRUE(f.events.stream_subscribed);
      f.events.stream_subscribed(Context());
    } else {
      ASSERT_FALSE(f.ex->Init(Context()));
    }
    f.manager->Close();
    // Asked one by one, never concluded from lists.
    EXPECT_EQ(closed_lists.load(), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      const Order& o = f.db->rows[ids[c.id]];
      EXPECT_EQ((o.ClosedAt.has_value() && !o.ClosedAt->IsZero()), c.closed);
      EXPECT_EQ(o.Cancelled, c.cancelled);
      EXPECT_EQ(o.FilledQuantity, D(c.filled));
      EXPECT_EQ((o.AcceptedAt.has_value() && !o.AcceptedAt->IsZero()), c.accepted);
    }
    // The unknown order is an error with its cause, the failed lookup a
    // warning; the impossible quantity is refused and changes nothing.
    bool unknown_logged = false;
    // An order that the exchange does not know is logged as an error, because a record that cannot
    // be settled needs someone to look at it. A lookup that only failed is a warning.
    for (const auto& r : f.sink->AtLevel("error")) {
      if (r.value("exchange_id", "") == "ex-unknown") {
        unknown_logged = true;
        EXPECT_NE(r.dump().find("the exchange has no order of this id"), std::string::npos)
            << r.dump();
      }
    }
    EXPECT_TRUE(unknown_logged);
    bool failing_logged = false;
    for (const auto& r : f.sink->Warnings()) {
      if (r.value("exchange_id", "") == "ex-failing") failing_logged = true;
    }
    EXPECT_TRUE(failing_logged);
  }
}

// Stores an open intent with the terms of Buy(), created when the test says, which puts it inside
// or outside the time in which it may be matched. The returned value is a copy: a test that
// changes it has to write it back to the map.
Intent OpenIntent(Fixture& f, const char* client_id, Time created = Now()) {
  Intent i{.ID = NewSortableID(),
           .Identity = f.identity,
           .client_order_id = client_id,
           .Symbol = kBTC,
           .Side = exchutil::Side::kBuy,
           .Quantity = D("0.5"),
           .Price = D("100"),
           .Manual = false,
           .CreatedAt = created,
           .ClosedAt = std::nullopt,
           .Outcome = {},
           .ExternalID = {}};
  std::lock_guard lock(f.db->mu);
  f.db->intents[i.ID] = i;
  return i;
}

// Reads under the lock, as tasks may still be writing. The id must be one that was stored, since
// the map's operator[] would add an empty intent for any other.
Intent IntentOf(Fixture& f, const std::string& id) {
  std::lock_guard lock(f.db->mu);
  return f.db->intents[id];
}

TEST(OrderTracking, ARecordAndTheCloseOfItsIntentAreStoredTogether) {
  // The close fails: the record goes with it, and the failure stops the
  // placing as any store failure does.
  Fixture f;
  int told = 0;
  f.manager->OnStoreFailure([&](const Error&) { ++told; });
  // Makes only the close of the intent fail. The record is written in the same transaction, so it
  // must disappear with it; kept alone, it would sit beside an intent that still looks unresolved.
  f.db->close_error = NewError("database or disk is full");
  ASSERT_TRUE(f.ex->PlaceOrder(Context(), Buy()).has_value());
  f.manager->Close();
  EXPECT_TRUE(f.db->rows.empty());
  ASSERT_EQ(f.db->Intents().size(), 1u);
  EXPECT_FALSE(f.db->Intents()[0].ClosedAt);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(f.manager->StoreFailure());
}

// The intents of placements in flight at once share one transaction, and
// so do their records; each intent is committed before its request goes
// out. When a shared commit fails, each is stored on its own and none is
// lost.
TEST(OrderTracking, PlacementsInFlightAtOnceShareTheirCommits) {
  constexpr int n = 4;
  enum class Failing { kNone, kIntents, kRecords };
  struct Case {
    const char* name;
    Failing failing;
    int commits;
  };
  // Only commits that succeed are counted. When the intents' shared commit fails, each of the 4
  // commits alone and the records then share one, 4 + 1 = 5. When the records' commit fails, the
  // intents' one comes first and then 4 single ones, 1 + 4 = 5. Either failure is one rollback.
  const Case cases[] = {
      {"one commit for the intents, one for the records", Failing::kNone, 2},
      {"the intents' shared commit fails", Failing::kIntents, n + 1},
      {"the records' shared commit fails", Failing::kRecords, 1 + n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The first transaction of the intents and the first of the records
    // each wait until all of their kind are in line.
    Gate intents_in_line, records_in_line, replies;
    // The gate at which the next transaction has to stop. on_begin takes it out as it passes, so
    // only the first transaction after each setting is held and the rest, the single retries among
    // them, run through.
    std::atomic<Gate*> hold = &intents_in_line;
    f.db->on_begin = [&] {
      if (Gate* g = hold.exchange(nullptr)) g->Pass();
    };
    // Lasts for one commit, so the shared one fails and the retries that follow succeed.
    if (c.failing == Failing::kIntents) f.db->commit_failures = 1;
    std::atomic<int> next = 0;
    std::atomic<int> uncommitted = 0;  // requests sent before their intent's commit
    f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
      {
        // Looks for the intent by the client order id that the request carries. If a request went
        // out before its intent was stored, it would be counted here.
        std::lock_guard lock(f.db->mu);
        const bool stored = std::any_of(f.db->intents.begin(), f.db->intents.end(), [&](auto& e) {
          return e.second.client_order_id == opts.client_order_id;
        });
        if (!stored) ++uncommitted;
      }
      // Holds each request until all four are out. Otherwise a fast placement could store its
      // record alone, before the others had one to share the commit with.
      replies.Pass();
      return exchutil::Order{.ID = "ex-" + std::to_string(next++),
                             .Side = opts.Side,
                             .TotalQuantity = opts.Quantity,
                             .Price = opts.Price};
    };
    std::vector<std::thread> placements;
    for (int k = 0; k < n; ++k) {
      placements.emplace_back([&] { EXPECT_TRUE(f.ex->PlaceOrder(Context(), Buy())); });
    }
    // Not ASSERT: the threads are joined either way. The first waits in
    // its begin until the others are in line.
    EXPECT_TRUE(Eventually([&] { return f.manager->TransactionsWaiting() == n; }));
    intents_in_line.Open();
    // Every request is out, each after its intent's commit.
    replies.WaitEntered(n);
    {
      std::lock_guard lock(f.db->mu);
      // Set only now, after the intents' commits, so that the one to fail is the records'.
      if (c.failing == Failing::kRecords) f.db->commit_failures = 1;
    }
    // Has to be set before the replies are let go, or the first record could begin its transaction
    // without being held.
    hold = &records_in_line;
    replies.Open();
    EXPECT_TRUE(Eventually([&] { return f.manager->TransactionsWaiting() == n; }));
    records_in_line.Open();
    for (std::thread& t : placements) t.join();
    f.manager->Close();
    EXPECT_EQ(uncommitted.load(), 0);
    EXPECT_EQ(f.db->rows.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(f.db->Intents().size(), static_cast<std::size_t>(n));
    for (const Intent& i : f.db->Intents()) EXPECT_EQ(i.Outcome, kIntentPlaced);
    EXPECT_EQ(f.db->commits, c.commits);
    EXPECT_EQ(f.db->rollbacks, c.failing == Failing::kNone ? 0 : 1);
    // A shared commit that failed is no store failure as long as each placement then gets through
    // alone, so the placing goes on.
    EXPECT_FALSE(f.manager->StoreFailure());
  }
}

// The changes of order events waiting at the same time share one
// transaction with the other writes waiting; an event without record or a
// refused change writes nothing and fails only its own call.
TEST(OrderTracking, EventChangesWaitingAtOnceShareATransaction) {
  Fixture f;
  f.Store("3", "0", true);  // "ex-1", open
  // A record already closed, so that accepting it is refused. It is stored next to "ex-1" under an
  // id of its own.
  Order closed = Record("ex-2", exchutil::Side::kBuy, "100", "1", "1");
  closed.ID = NewSortableID();
  closed.Identity = f.identity;
  closed.AcceptedAt = closed.ClosedAt = Now();
  f.db->rows[closed.ID] = closed;
  // The first transaction waits until every change is in line.
  Gate gate;
  std::atomic<bool> first = true;
  f.db->on_begin = [&] {
    if (first.exchange(false)) gate.Pass();
  };
  // An empty transaction whose only purpose is to occupy the writer, so that the three changes
  // line up behind it.
  std::thread lead(
      [&] { EXPECT_FALSE(f.manager->Transact(Context(), [](DBTx&) { return Error(); })); });
  gate.WaitEntered(1);
  Error filled, missing, refused;
  std::thread a([&] {
    filled = f.manager->Apply(Context(), f.identity, "ex-1", {.kind = Change::Kind::kClosed});
  });
  std::thread b([&] {
    missing = f.manager->Apply(Context(), f.identity, "ex-none", {.kind = Change::Kind::kAccepted});
  });
  std::thread c([&] {
    refused = f.manager->Apply(Context(), f.identity, "ex-2", {.kind = Change::Kind::kAccepted});
  });
  // Not ASSERT: the threads are joined either way.
  EXPECT_TRUE(Eventually([&] { return f.manager->TransactionsWaiting() == 4; }));
  gate.Open();
  for (std::thread* t : {&lead, &a, &b, &c}) t->join();
  f.manager->Close();
  EXPECT_FALSE(filled);
  EXPECT_TRUE(missing.Is(errutil::ErrNoRows));
  EXPECT_TRUE(refused.Is(ErrAlreadyClosed));
  // One commit for all four calls and no rollback: the unknown order and the refused change fail
  // by themselves, without undoing the fill that shares their transaction.
  EXPECT_EQ(f.db->commits, 1);
  EXPECT_EQ(f.db->rollbacks, 0);
  Result<Order> o = f.db->FetchOrderByExternalID(Context(), f.identity.ID, "ex-1");
  ASSERT_TRUE(o);
  EXPECT_TRUE(IsSetTime(o->ClosedAt));
  std::lock_guard lock(f.mu);
  // Only the fill changed a record, so only it is told.
  EXPECT_EQ(f.told.size(), 1u);
}

// A shared transaction runs on its leader's context. When the leader has
// left and the commit fails, the one caller left is not handed a failure
// that may be the leader's: it is tried again alone.
TEST(OrderTracking, ACommitLedByACallerWhoLeftIsTriedAgainAlone) {
  Fixture f;
  Gate gate;
  std::atomic<bool> first = true;
  f.db->on_begin = [&] {
    if (first.exchange(false)) gate.Pass();
  };
  auto [lead_ctx, leave] = WithCancel(Context::Background());
  Error led, joined;
  std::thread lead([&, &lead_ctx = lead_ctx] {
    led = f.manager->Transact(lead_ctx, [](DBTx&) { return Error(); });
  });
  // Makes sure that lead is the one whose context the shared transaction runs on. Had other
  // started first, the roles would be swapped.
  gate.WaitEntered(1);
  std::thread other(
      [&] { joined = f.manager->Transact(Context(), [](DBTx&) { return Error(); }); });
  // Not ASSERT: the threads are joined either way.
  EXPECT_TRUE(Eventually([&] { return f.manager->TransactionsWaiting() == 2; }));
  // Done while both calls are in line, so the shared commit is led by a caller that has left. It
  // fails once; lead gets an error and the other call commits alone, which makes the single commit
  // counted below.
  leave();
  {
    std::lock_guard lock(f.db->mu);
    f.db->commit_failures = 1;
  }
  gate.Open();
  lead.join();
  other.join();
  f.manager->Close();
  EXPECT_TRUE(led);  // its own context ended
  EXPECT_FALSE(joined) << joined.Text();
  EXPECT_EQ(f.db->commits, 1);
}

// While a placement waits for its reply, an event of an order without
// record is held after a read: it takes no turn at the writer from the
// placements. An order with a record still changes at once.
TEST(OrderTracking, AnEventDuringAPlacementReadsBeforeItWrites) {
  Fixture f;
  f.Store("1", "0", true);  // "ex-1"
  Gate reply;
  f.inner->place = [&](const exchutil::PlaceOrderOptions& opts) -> Result<exchutil::Order> {
    reply.Pass();
    return exchutil::Order{
        .ID = "ex-9", .Side = opts.Side, .TotalQuantity = opts.Quantity, .Price = opts.Price};
  };
  // Counts transactions begun, which tells an event that was only read and held from one that went
  // to the writer.
  std::atomic<int> begun = 0;
  f.db->on_begin = [&] { ++begun; };
  std::thread placement([&] { EXPECT_TRUE(f.ex->PlaceOrder(Context(), Buy())); });
  reply.WaitEntered(1);
  // Taken while the placement waits for its reply, when the transaction of its intent is already
  // counted.
  const int before = begun.load();
  f.events.Deliver(exchutil::OrderStatus::kOpen, exchutil::Order{.ID = "ex-9"});
  // No record has "ex-9" yet, so the event is put aside after a plain read and begins no
  // transaction. The next event finds the record of "ex-1" and begins exactly one.
  EXPECT_EQ(begun.load(), before);
  f.events.Deliver(exchutil::OrderStatus::kFilled, exchutil::Order{.ID = "ex-1"});
  EXPECT_EQ(begun.load(), before + 1);
  reply.Open();
  placement.join();
  f.manager->Close();
  Result<Order> o = f.db->FetchOrderByExternalID(Context(), f.identity.ID, "ex-9");
  ASSERT_TRUE(o);
  EXPECT_TRUE(IsSetTime(o->AcceptedAt));
  o = f.db->FetchOrderByExternalID(Context(), f.identity.ID, "ex-1");
  ASSERT_TRUE(o);
  EXPECT_TRUE(IsSetTime(o->ClosedAt));
}

TEST(OrderTracking, AnActivationClosesTheIntentsWhoseRecordIsStored) {
  Fixture f;
  // An hour back, so that the intents and records below can be given times in a known order.
  const Time t0 = Now().Add(-kHour);
  // Recorded, its close lost; a record another intent named already; one
  // of another side; and an intent without record.
  const Intent recorded = OpenIntent(f, "c-1", t0);
  const Intent named = OpenIntent(f, "c-2", t0.Add(kMinute));
  const Intent none = OpenIntent(f, "c-3", t0.Add(2 * kMinute));
  // Stores a record directly, as a run that ended before its intent was closed would have left it.
  auto store = [&](const char* external_id, const char* side, Time placed) {
    Order o = Record(external_id, exchutil::ParseSide(side).value(), "100", "0.5", "0");
    o.ID = NewSortableID();
    o.Identity = f.identity;
    o.Symbol = kBTC;
    o.PlacedAt = placed;
    f.db->rows[o.ID] = o;
  };
  // Placed two seconds after the intent "c-1", with the same side, quantity and price, so it is
  // that intent's record.
  store("ex-rec", "buy", t0.Add(2 * kSecond));
  store("ex-named", "buy", named.CreatedAt.Add(kSecond));
  store("ex-sell", "sell", none.CreatedAt.Add(kSecond));
  // Already closed as placed with "ex-named". That record is thereby taken and cannot also settle
  // "c-2", although time and terms would fit.
  Intent other = OpenIntent(f, "c-4", named.CreatedAt);
  other.ClosedAt = Now();
  other.Outcome = kIntentPlaced;
  other.ExternalID = "ex-named";
  // OpenIntent stored the intent as open; this writes the closed version over it.
  f.db->intents[other.ID] = other;

  ASSERT_FALSE(f.ex->Init(Context()));
  f.manager->Close();
  EXPECT_EQ(IntentOf(f, recorded.ID).Outcome, "placed");
  EXPECT_EQ(IntentOf(f, recorded.ID).ExternalID, "ex-rec");
  EXPECT_FALSE(IntentOf(f, named.ID).ClosedAt);
  EXPECT_FALSE(IntentOf(f, none.ID).ClosedAt);
  EXPECT_EQ(f.db->rows.size(), 3u);
  auto errors = f.sink->AtLevel("error");
  ASSERT_EQ(errors.size(), 1u);
  // "c-2", whose only fitting record is taken, and "c-3", whose nearest record is a sale.
  EXPECT_EQ(errors[0]["count"], 2);
}

TEST(OrderTracking, AnOrderWithoutRecordIsMatchedWithAnOpenIntent) {
  struct Case {
    const char* name;
    bool by_event;  // else from the open-order list at activation
    exchutil::Order order;
    bool matches;
  };
  // An order is matched by its side, quantity and price together. Each case that must not match
  // differs from the intent in just one of them.
  const Case cases[] = {
      {"event",
       true,
       {.ID = "ex-m", .Side = exchutil::Side::kBuy, .TotalQuantity = D("0.5"), .Price = D("100")},
       true},
      {"event of another quantity",
       true,
       {.ID = "ex-m", .Side = exchutil::Side::kBuy, .TotalQuantity = D("0.4"), .Price = D("100")},
       false},
      {"event of another side",
       true,
       {.ID = "ex-m", .Side = exchutil::Side::kSell, .TotalQuantity = D("0.5"), .Price = D("100")},
       false},
      {"listed",
       false,
       {.ID = "ex-m",
        .Side = exchutil::Side::kBuy,
        .TotalQuantity = D("0.5"),
        .FilledQuantity = D("0.2"),
        .Price = D("100")},
       true},
      {"listed at another price",
       false,
       {.ID = "ex-m", .Side = exchutil::Side::kBuy, .TotalQuantity = D("0.5"), .Price = D("101")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Has the same terms as the intent below but is a minute older than the match window allows.
    // If its age were not looked at, two intents would fit the order.
    const Intent old = OpenIntent(f, "c-old", Now().Add(-kMatchWindow - kMinute));
    const Intent i = OpenIntent(f, "c-1", Now().Add(-kMinute));
    if (c.by_event) {
      f.events.Deliver(exchutil::OrderStatus::kFilled, c.order);
    } else {
      f.inner->list =
          [&](const exchutil::OrderOptions& opts) -> Result<std::vector<exchutil::Order>> {
        if (opts.Status != exchutil::OrderStatus::kOpen) return std::vector<exchutil::Order>{};
        return std::vector<exchutil::Order>{c.order};
      };
      ASSERT_FALSE(f.ex->Init(Context()));
    }
    f.manager->Close();
    EXPECT_FALSE(IntentOf(f, old.ID).ClosedAt);  // too old to be matched
    if (!c.matches) {
      EXPECT_TRUE(f.db->rows.empty());
      EXPECT_FALSE(IntentOf(f, i.ID).ClosedAt);
      continue;
    }
    EXPECT_EQ(IntentOf(f, i.ID).Outcome, "placed");
    EXPECT_EQ(IntentOf(f, i.ID).ExternalID, "ex-m");
    Order o = f.db->Only();
    EXPECT_EQ(o.ExternalID, "ex-m");
    // The record takes the time of the intent, which is when the order was really placed, not the
    // time at which the order was matched.
    EXPECT_EQ(o.PlacedAt, i.CreatedAt);
    if (c.by_event) {
      EXPECT_TRUE(o.ClosedAt.has_value());
      // The event names no filled quantity, so the fill closes the record at its total.
      EXPECT_EQ(o.FilledQuantity, D("0.5"));
    } else {
      EXPECT_FALSE(o.ClosedAt.has_value());
      EXPECT_EQ(o.FilledQuantity, D("0.2"));
    }
  }
}

// An order whose record was archived while its event or lookup answer
// was on the way still has that record: no second one is made (the key
// covers archived rows, so the store refuses it, which once stopped all
// placing), an intent matched by its terms alone is left to its own
// order, and the intent the lookup found it for closes with it.
TEST(OrderTracking, AnArchivedRecordIsStillTheOrdersRecord) {
  struct Case {
    const char* name;
    bool by_lookup;  // else an event matched by its terms
    bool closes;
  };
  const Case cases[] = {
      {"event", false, false},
      {"lookup by client order id", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Order stored = f.Store("0.5", "0", true);  // "ex-1"
    // Archived after it was stored: the row still exists under "ex-1", and a second record for
    // that exchange id would be refused.
    f.db->rows[stored.ID].ArchivedAt = Now();
    const Intent i = OpenIntent(f, "c-1", Now().Add(-kMinute));
    // Has the terms of the open intent, so only the archived record keeps the event from being
    // matched with it.
    const exchutil::Order filled{.ID = "ex-1",
                                 .Side = exchutil::Side::kBuy,
                                 .TotalQuantity = D("0.5"),
                                 .FilledQuantity = D("0.5"),
                                 .Price = D("100")};
    if (c.by_lookup) {
      f.inner->lookup = [&](const asset::Symbol&,
                            std::string_view) -> Result<exchutil::OrderLookup> {
        // Here the exchange itself ties the client order id of the intent to "ex-1", which is
        // proof enough to close the intent. The event above offers only equal terms, and those may
        // belong to another order.
        return exchutil::OrderLookup{.order = filled, .status = exchutil::OrderStatus::kFilled};
      };
      ASSERT_FALSE(f.ex->Init(Context()));
    } else {
      f.events.Deliver(exchutil::OrderStatus::kFilled, filled);
    }
    f.manager->Close();
    EXPECT_FALSE(f.manager->StoreFailure());
    EXPECT_EQ(f.db->rows.size(), 1u);
    for (const auto& e : f.sink->AtLevel("error")) {
      // A second record for "ex-1" would fail in the store and be logged under this message.
      EXPECT_NE(e["message"], "cannot save") << e.dump();
    }
    if (c.closes) {
      EXPECT_EQ(IntentOf(f, i.ID).Outcome, "placed");
      EXPECT_EQ(IntentOf(f, i.ID).ExternalID, "ex-1");
    } else {
      EXPECT_FALSE(IntentOf(f, i.ID).ClosedAt);
    }
  }
}

TEST(OrderTracking, APlacementOfUnknownOutcomeIsLookedUpAfterItsDeadline) {
  struct Case {
    const char* name;
    Result<exchutil::OrderLookup> found;
    const char* outcome;
  };
  const Case cases[] = {
      {"found",
       exchutil::OrderLookup{.order = {.ID = "ex-l",
                                       .Side = exchutil::Side::kBuy,
                                       .TotalQuantity = D("0.5"),
                                       .Price = D("100")},
                             .status = exchutil::OrderStatus::kFilled},
       "placed"},
      {"not there", Fail(exchutil::ErrNoSuchOrder), "not_placed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Short waits keep the test quick: the first lookup comes after 20 ms and later ones at most
    // 10 ms apart. Has to be set before the placement whose lookup it governs.
    f.manager->SetRetries({.lookup_after = 20 * kMillisecond,
                           .lookup_max = 10 * kMillisecond,
                           .lookup_tries = 8,
                           .refresh_first = kSecond,
                           .refresh_max = kSecond});
    std::atomic<int> asked{0};
    f.inner->place = [](const exchutil::PlaceOrderOptions&) -> Result<exchutil::Order> {
      // A deadline leaves the outcome open, which is what makes the manager ask later.
      return Fail(ErrDeadlineExceeded);
    };
    f.inner->lookup = [&](const asset::Symbol&, std::string_view) -> Result<exchutil::OrderLookup> {
      // The first answer is lost too: the next try comes on the back-off.
      if (++asked == 1) return Fail(errutil::NewStatus(503, "service unavailable"));
      return c.found;
    };
    ASSERT_FALSE(f.ex->PlaceOrder(Context(), Buy()).has_value());
    // The intent closes with the record, which holds the looked-up state
    // already: no reader sees the intent closed and its order not.
    const bool placed = std::string_view(c.outcome) == "placed";
    ASSERT_TRUE(Eventually([&] {
      if (!f.db->Intents()[0].ClosedAt) return false;
      std::lock_guard lock(f.db->mu);
      return !placed || (f.db->rows.size() == 1 && f.db->rows.begin()->second.ClosedAt);
    }));
    f.manager->Close();
    // One answer lost and one used. After a definite answer the lookups stop, though 8 tries were
    // allowed.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(f.db->Intents()[0].Outcome, c.outcome);
    if (std::string_view(c.outcome) == "placed") {
      Order o = f.db->Only();
      EXPECT_EQ(o.ExternalID, "ex-l");
      EXPECT_TRUE(o.ClosedAt.has_value());
      // The intent, then the record with its state and the intent's close.
      EXPECT_EQ(f.db->commits, 2);
    } else {
      EXPECT_TRUE(f.db->rows.empty());
    }
  }
}

// A lookup whose answer comes after its exchange was closed cannot store
// the record: that is no store failure (nothing refuses writes, and no hard
// stop follows), and the intent stays open for the next start's lookup.
TEST(OrderTracking, ALookupAnsweredAfterItsExchangeClosedLeavesTheIntentOpen) {
  Fixture f;
  // No wait before the first lookup, so it is under way soon after the placement has failed.
  f.manager->SetRetries({.lookup_after = 0 * kMillisecond,
                         .lookup_max = 10 * kMillisecond,
                         .lookup_tries = 8,
                         .refresh_first = kSecond,
                         .refresh_max = kSecond});
  int told = 0;
  f.manager->OnStoreFailure([&](const Error&) { ++told; });
  f.inner->place = [](const exchutil::PlaceOrderOptions&) -> Result<exchutil::Order> {
    return Fail(ErrDeadlineExceeded);
  };
  Gate answer;
  f.inner->lookup = [&](const asset::Symbol&, std::string_view) -> Result<exchutil::OrderLookup> {
    // Keeps the lookup inside the exchange until the test has closed the exchange.
    answer.Pass();
    return exchutil::OrderLookup{.order = {.ID = "ex-late",
                                           .Side = exchutil::Side::kBuy,
                                           .TotalQuantity = D("0.5"),
                                           .Price = D("100")},
                                 .status = exchutil::OrderStatus::kFilled};
  };
  ASSERT_FALSE(f.ex->PlaceOrder(Context(), Buy()).has_value());
  answer.WaitEntered(1);
  // Returns while the lookup is still held, so Close does not wait for lookups; if it did, the
  // test would hang here, as the gate opens only afterwards.
  EXPECT_FALSE(f.ex->Close());
  answer.Open();
  // Waits for the lookup's task to end, so that the checks below see what it did with the late
  // answer.
  f.manager->Close();

  EXPECT_EQ(told, 0);
  EXPECT_FALSE(f.manager->StoreFailure());
  ASSERT_EQ(f.db->Intents().size(), 1u);
  EXPECT_FALSE(f.db->Intents()[0].ClosedAt);
  EXPECT_TRUE(f.db->rows.empty());
  // The placement's own record of its unknown outcome, and nothing more.
  auto errors = f.sink->AtLevel("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "placement outcome unknown");
  bool left = false;
  for (const auto& w : f.sink->AtLevel("warn")) {
    // The late answer is not dropped in silence: this warning says that the next lookup has to
    // settle the intent.
    left = left || w["message"] == "placement record left to the next lookup";
  }
  EXPECT_TRUE(left);
}

TEST(OrderTracking, AFailedRefreshAfterASubscriptionIsTriedAgain) {
  Fixture f;
  // Only the two refresh times matter here. They are a few milliseconds, so that three failed
  // tries pass quickly.
  f.manager->SetRetries({.lookup_after = kSecond,
                         .lookup_max = kSecond,
                         .lookup_tries = 1,
                         .refresh_first = kMillisecond,
                         .refresh_max = 4 * kMillisecond});
  Order r = f.Store("1", "0", false);
  {
    std::lock_guard lock(f.db->mu);
    // The refresh reads the open records from the page, so the record has to be listed there to be
    // compared.
    f.db->page.orders.push_back(r);
  }
  std::atomic<int> lists{0};
  f.inner->list = [&](const exchutil::OrderOptions& opts) -> Result<std::vector<exchutil::Order>> {
    if (opts.Status != exchutil::OrderStatus::kOpen) return std::vector<exchutil::Order>{};
    // Only requests for open orders get this far and are counted. The first three fail and the
    // fourth succeeds.
    if (++lists <= 3) return Fail(errutil::NewStatus(503, "service unavailable"));
    return std::vector<exchutil::Order>{{.ID = "ex-1",
                                         .Side = exchutil::Side::kBuy,
                                         .TotalQuantity = D("1"),
                                         .FilledQuantity = D("0.25")}};
  };
  // The hook is called once and its first list fails, so what follows has to come from retries and
  // not from another subscription.
  f.events.stream_subscribed(Context());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(f.db->mu);
    return f.db->rows[r.ID].FilledQuantity == D("0.25");
  }));
  f.manager->Close();
  // Three failures and one success: once a refresh has succeeded, no further one is made.
  EXPECT_EQ(lists.load(), 4);
}

}  // namespace
}  // namespace qv::order
