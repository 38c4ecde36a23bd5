#include "internal/exchange/order/tracking.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/ids.h"
#include "util/errutil/status_error.h"
#include "util/logutil/recover.h"

namespace qv::order {

const Error ErrAlreadyClosed = NewError("order is already closed");
const Error ErrAlreadyAccepted = NewError("order is already accepted");
const Error ErrInvalidFilledQuantity = NewError("invalid filled quantity");

namespace {

constexpr uint64_t kDefaultOrdersLimit = 4096;
// How long storing a placed order's record may take.
constexpr Duration kSaveTimeout = 5 * kSecond;

bool IsSet(const std::optional<Time>& t) { return t.has_value() && !t->IsZero(); }

std::string TimeText(const std::optional<Time>& t) {
  return IsSet(t) ? t->UTC().FormatRFC3339() : Time().FormatRFC3339();
}

}  // namespace

Manager::Manager(logutil::Logger log, std::shared_ptr<DB> db)
    : log_(log.With({{"proxy", "orders"}})), db_(std::move(db)) {}

Manager::~Manager() { supv_.CloseAndWait(); }

void Manager::OnUpdate(UpdateListener fn) {
  std::unique_lock lock(fns_mu_);
  fns_.push_back(std::move(fn));
}

void Manager::Close() { supv_.CloseAndWait(); }

void Manager::ExecFns(const Order& o) {
  std::shared_lock lock(fns_mu_);
  for (const UpdateListener& fn : fns_) {
    supv_.Go([fn, o](const Context& ctx) { fn(ctx, o); });
  }
}

Error Manager::Apply(const Context& ctx, const exchutil::Identity& identity,
                     std::string_view external_id, std::string_view message, const Change& change) {
  Result<std::unique_ptr<DBTx>> begun = db_->BeginTx(ctx);
  if (!begun) return begun.error();
  DBTx& tx = **begun;
  bool committed = false;
  // Every way out without a commit rolls back.
  struct Guard {
    DBTx& tx;
    const bool& committed;
    ~Guard() {
      if (!committed) (void)tx.Rollback();
    }
  } guard{tx, committed};

  Result<Order> o = tx.FetchOrderByExternalID(ctx, identity.ID, external_id);
  if (!o) return o.error();
  if (Error err = change(*o)) return err;
  if (Error err = tx.UpdateOrder(ctx, *o)) return err;
  if (Error err = tx.Commit()) return err;
  committed = true;
  log_.Debug(message, {{"exchange_id", external_id}});
  ExecFns(*o);
  return Error();
}

Error Manager::MarkAccepted(const Context& ctx, const exchutil::Identity& identity,
                            std::string_view external_id) {
  return Apply(ctx, identity, external_id, "order accepted", [](Order& o) {
    if (IsSet(o.ClosedAt)) return ErrAlreadyClosed;
    if (IsSet(o.AcceptedAt)) return ErrAlreadyAccepted;
    o.AcceptedAt = Now();
    return Error();
  });
}

Error Manager::MarkClosed(const Context& ctx, const exchutil::Identity& identity,
                          std::string_view external_id, bool cancelled) {
  return Apply(ctx, identity, external_id, "order closed", [cancelled](Order& o) {
    if (IsSet(o.ClosedAt)) return ErrAlreadyClosed;
    const Time now = Now();
    o.ClosedAt = now;
    o.Cancelled = cancelled;
    if (!cancelled) o.FilledQuantity = o.TotalQuantity;
    if (!IsSet(o.AcceptedAt)) o.AcceptedAt = now;
    return Error();
  });
}

Error Manager::UpdateFilledQuantity(const Context& ctx, const exchutil::Identity& identity,
                                    std::string_view external_id,
                                    const std::optional<Decimal>& filled,
                                    const std::optional<Decimal>& unfilled,
                                    const std::optional<Decimal>& trade) {
  return Apply(ctx, identity, external_id, "order partially filled", [&](Order& o) {
    Decimal next;
    if (filled) {
      next = *filled;
    } else if (unfilled) {
      next = o.TotalQuantity - *unfilled;
    } else {
      next = o.FilledQuantity + trade.value_or(Decimal());
    }
    if (next <= o.FilledQuantity || next > o.TotalQuantity) return ErrInvalidFilledQuantity;
    if (!IsSet(o.AcceptedAt)) o.AcceptedAt = Now();
    o.FilledQuantity = std::move(next);
    return Error();
  });
}

// The state the order subscription shares with the link: it may outlive
// the link while a broker task still runs.
//
// An event that finds no record while a placement is in flight may concern
// that placement: it is held, by exchange id, until a placement of that id
// has settled (its record stored or given up), or until no placement is in
// flight any more. Events for orders that have a record never wait.
struct Exchange::Tracker {
  struct Event {
    exchutil::OrderStatus status;
    exchutil::Order order;
  };

  std::shared_ptr<Manager> manager;
  exchutil::Identity identity;

  // Guards placing, settled and held.
  std::mutex mu;
  int placing = 0;       // placements between the exchange call and the store
  uint64_t settled = 0;  // placements whose store ended, so a lookup can tell it raced one
  std::map<std::string, std::vector<Event>, std::less<>> held;  // arrival order per id

  void OnEvent(const Context& ctx, const exchutil::OrderStatus& status,
               const exchutil::Order& order) {
    std::unique_lock lock(mu);
    for (;;) {
      const bool in_flight = placing > 0;
      const uint64_t seen = settled;
      lock.unlock();
      std::string_view message;
      Error err = Apply(ctx, status, order, &message);
      lock.lock();
      if (in_flight && IsNoRecord(err)) {
        // A placement stored its record meanwhile: look again.
        if (settled != seen) continue;
        held[order.ID].push_back({status, order});
        return;
      }
      lock.unlock();
      if (err) manager->log().Warn(err, message);
      return;
    }
  }

  void BeginPlacing() {
    std::lock_guard lock(mu);
    ++placing;
  }

  // Ends a placement; external_id is the placed order's id (empty when the
  // exchange refused it). The released events run on the manager's
  // supervisor, so the placing call does not wait for their transactions.
  void EndPlacing(const std::shared_ptr<Tracker>& self, std::string_view external_id) {
    std::vector<Event> events;
    {
      std::lock_guard lock(mu);
      --placing;
      ++settled;
      if (auto it = held.find(external_id); it != held.end()) {
        events = std::move(it->second);
        held.erase(it);
      }
      // Nothing in flight can bring a record for the rest any more.
      if (placing == 0) {
        for (auto& [id, list] : held) {
          for (Event& e : list) events.push_back(std::move(e));
        }
        held.clear();
      }
    }
    if (events.empty()) return;
    manager->Go([self, events = std::move(events)](const Context& ctx) {
      for (const Event& e : events) {
        std::string_view message;
        if (Error err = self->Apply(ctx, e.status, e.order, &message)) {
          self->manager->log().Warn(err, message);
        }
      }
    });
  }

  static bool IsNoRecord(const Error& err) {
    return err && (err.Is(errutil::ErrNoRows) || err.Is(errutil::ErrNotFound));
  }

  // The state change an event stands for; no error for a status without
  // one. message is the warning a failure is logged with.
  Error Apply(const Context& ctx, const exchutil::OrderStatus& status, const exchutil::Order& order,
              std::string_view* message) {
    if (status == exchutil::kOrderStatusOpen) {
      *message = "cannot accept";
      return manager->MarkAccepted(ctx, identity, order.ID);
    }
    if (status == exchutil::kOrderStatusFilled) {
      *message = "cannot fill";
      return manager->MarkClosed(ctx, identity, order.ID, false);
    }
    if (status == exchutil::kOrderStatusCancelled) {
      *message = "cannot cancel";
      return manager->MarkClosed(ctx, identity, order.ID, true);
    }
    if (status == exchutil::kOrderStatusPartiallyFilled) {
      *message = "cannot update filled quantity";
      return manager->UpdateFilledQuantity(ctx, identity, order.ID, order.FilledQuantity,
                                           order.UnfilledQuantity, order.TradeQuantity);
    }
    return Error();
  }
};

Exchange::Exchange(std::shared_ptr<Manager> manager, std::shared_ptr<exchutil::Adapter> inner,
                   exchutil::Identity identity)
    : inner_(std::move(inner)), tracker_(std::make_shared<Tracker>()) {
  tracker_->manager = std::move(manager);
  tracker_->identity = std::move(identity);
}

Exchange::~Exchange() {
  std::lock_guard lock(unsub_mu_);
  if (unsub_) std::exchange(unsub_, nullptr)();
}

std::shared_ptr<Exchange> NewExchange(std::shared_ptr<Manager> manager,
                                      std::shared_ptr<exchutil::Adapter> inner,
                                      exchutil::EventSubscriber& events,
                                      exchutil::Identity identity) {
  auto ex = std::make_shared<Exchange>(std::move(manager), std::move(inner), std::move(identity));
  ex->unsub_ = events.SubscribeAllOrders(
      [tracker = ex->tracker_](const Context& ctx, const exchutil::OrderStatus& status,
                               const asset::Symbol&, const exchutil::Order& order) {
        tracker->OnEvent(ctx, status, order);
      });
  return ex;
}

Result<exchutil::Order> Exchange::PlaceOrder(const Context& ctx,
                                             const exchutil::PlaceOrderOptions& opts) {
  tracker_->BeginPlacing();
  struct Done {
    const std::shared_ptr<Tracker>& tracker;
    std::string external_id;
    ~Done() { tracker->EndPlacing(tracker, external_id); }
  } done{tracker_, {}};

  Result<exchutil::Order> placed = inner_->PlaceOrder(ctx, opts);
  if (!placed) return placed;
  done.external_id = placed->ID;

  Order record{
      .ID = NewSortableID(),
      .Identity = tracker_->identity,
      .ExternalID = placed->ID,
      .Symbol = opts.Symbol,
      .Side = opts.Side,
      .Price = placed->Price,
      .TotalQuantity = placed->TotalQuantity.value_or(Decimal()),
      .FilledQuantity = placed->FilledQuantity.value_or(Decimal()),
      .Cancelled = std::nullopt,
      .Manual = opts.Manual,
      .PlacedAt = Now(),
      .AcceptedAt = std::nullopt,
      .ClosedAt = std::nullopt,
      .ArchivedAt = std::nullopt,
  };
  // The order lives on the exchange now: a hard stop or a time-out of the
  // caller must not keep it from being recorded.
  auto [save_ctx, cancel] = WithTimeout(Context::Background(), kSaveTimeout);
  Error err = tracker_->manager->db()->CreateOrder(save_ctx, record);
  cancel();
  if (err) {
    // A live order that nothing tracks: worth an operator's attention.
    logutil::Critical(err, tracker_->manager->log())
        .With("exchange_id", record.ExternalID)
        .Msg("cannot save");
  } else {
    tracker_->manager->ExecFns(record);
  }
  return placed;
}

httpserver::Query Exchange::OrdersQuery(const exchutil::OrderOptions& opts) const {
  httpserver::Query q;
  q.Limit = opts.Limit == 0 ? kDefaultOrdersLimit : opts.Limit;
  q.Page = 1;
  q.Filters["identity_id_eq"] = tracker_->identity.ID;
  q.Filters["symbol_eq"] = opts.Symbol.String();
  if (!opts.Side.empty()) q.Filters["side_eq"] = opts.Side;

  std::string time_field = "accepted_at";
  if (opts.Status == exchutil::kOrderStatusOpen) {
    q.Filters["closed_eq"] = "false";
    q.Filters["accepted_eq"] = "true";
  } else if (opts.Status == exchutil::kOrderStatusPartiallyFilled) {
    q.Filters["closed_eq"] = "false";
    q.Filters["accepted_eq"] = "true";
    q.Filters["filled_quantity_gt"] = "0";
  } else {
    time_field = "closed_at";
    q.Filters["closed_eq"] = "true";
    q.Filters["accepted_eq"] = "true";
    q.Filters["cancelled_eq"] = opts.Status == exchutil::kOrderStatusCancelled ? "true" : "false";
  }
  q.Filters[time_field + "_ge"] = opts.StartTime.UTC().FormatRFC3339Seconds();
  if (!opts.EndTime.IsZero()) {
    q.Filters[time_field + "_le"] = opts.EndTime.UTC().FormatRFC3339Seconds();
  }
  q.SortKeys.push_back({.Key = std::move(time_field), .Asc = false});
  return q;
}

Result<std::vector<exchutil::Order>> Exchange::Orders(const Context& ctx,
                                                      const exchutil::OrderOptions& opts) {
  // Validated upstream; an unknown status must not widen the query.
  if (Error err = exchutil::ValidateOrderStatus(opts.Status)) return Fail(err);
  Result<OrderPage> page = tracker_->manager->db()->FetchManyOrders(ctx, OrdersQuery(opts));
  if (!page) return Fail(page.error());
  std::vector<exchutil::Order> out;
  out.reserve(page->Orders.size());
  // The store gives the newest first; callers get the oldest first.
  for (auto it = page->Orders.rbegin(); it != page->Orders.rend(); ++it) {
    out.push_back({.ID = it->ExternalID,
                   .Side = it->Side,
                   .TotalQuantity = it->TotalQuantity,
                   .FilledQuantity = it->FilledQuantity,
                   .UnfilledQuantity = std::nullopt,
                   .TradeQuantity = std::nullopt,
                   .Price = it->Price,
                   .AveragePrice = Decimal()});
  }
  return out;
}

Error Exchange::Close() {
  // The link is done with either way: a failed close must not leave its
  // subscription behind.
  Error err = inner_->Close();
  std::lock_guard lock(unsub_mu_);
  if (unsub_) std::exchange(unsub_, nullptr)();
  return err;
}

Result<exchutil::AccountInfo> Exchange::AccountInfo(const Context& ctx) {
  return inner_->AccountInfo(ctx);
}
Error Exchange::CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) {
  return inner_->CancelOrder(ctx, opts);
}
Result<std::vector<chartutil::Candle>> Exchange::Candles(const Context& ctx,
                                                         const exchutil::CandleOptions& opts) {
  return inner_->Candles(ctx, opts);
}
Error Exchange::Init(const Context& ctx) { return inner_->Init(ctx); }
exchutil::IntervalList Exchange::Intervals() { return inner_->Intervals(); }
Result<exchutil::Positions> Exchange::Positions(const Context& ctx) {
  return inner_->Positions(ctx);
}
exchutil::SymbolList Exchange::Symbols() { return inner_->Symbols(); }
Result<exchutil::TickerMap> Exchange::Tickers(const Context& ctx,
                                              std::span<const asset::Symbol> symbols) {
  return inner_->Tickers(ctx, symbols);
}
exchutil::Traits Exchange::Traits() { return inner_->Traits(); }

void to_json(nlohmann::ordered_json& j, const Order& o) {
  j = nlohmann::ordered_json::object();
  j["id"] = o.ID;
  exchutil::to_json(j["identity"], o.Identity);
  j["external_id"] = o.ExternalID;
  j["symbol"] = o.Symbol.String();
  j["side"] = o.Side;
  j["price"] = o.Price.String();
  j["total_quantity"] = o.TotalQuantity.String();
  j["filled_quantity"] = o.FilledQuantity.String();
  j["cancelled"] = o.Cancelled.value_or(false);
  j["manual"] = o.Manual;
  j["placed_at"] = o.PlacedAt.UTC().FormatRFC3339();
  j["accepted_at"] = TimeText(o.AcceptedAt);
  j["closed_at"] = TimeText(o.ClosedAt);
}

}  // namespace qv::order
