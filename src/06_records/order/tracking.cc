#include "06_records/order/tracking.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/recover.h"

namespace qv::order {

const Error ErrAlreadyClosed = NewError("order is already closed");
const Error ErrAlreadyAccepted = NewError("order is already accepted");
const Error ErrInvalidFilledQuantity = NewError("invalid filled quantity");

bool CannotRecord(const Error& err) {
  const auto* s = err.As<errutil::StatusError>();
  return s != nullptr && s->code() == 503 && s->message() == "orders cannot be recorded";
}

namespace {

constexpr uint64_t kDefaultOrdersLimit = 4096;
// How long the catching up with the exchange may take, at activation and
// after a resubscription.
constexpr Duration kSyncTimeout = 60 * kSecond;

bool IsSet(const std::optional<Time>& t) { return t.has_value() && !t->IsZero(); }

std::string TimeText(const std::optional<Time>& t) {
  return IsSet(t) ? t->UTC().FormatRFC3339() : Time().FormatRFC3339();
}

// A JSON string as nlohmann's dump writes it. The common text needs no
// escape and is copied; anything else goes through nlohmann itself, so the
// rare escapes and replacements stay exactly its own.
void AppendString(std::string& out, std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::ordered_json(std::string(s))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// ,"key": before a member's value; the first member has no comma.
void AppendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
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

void Manager::OnStoreFailure(StoreFailureFunc fn) {
  std::lock_guard lock(store_mu_);
  on_store_failure_ = std::move(fn);
}

void Manager::ReportStoreFailure(const Error& cause) {
  StoreFailureFunc fn;
  {
    std::lock_guard lock(store_mu_);
    store_failure_ = cause;
    fn = on_store_failure_;
  }
  if (fn) fn(cause);
}

Error Manager::StoreFailure() const {
  std::lock_guard lock(store_mu_);
  if (!store_failure_) return Error();
  return errutil::NewStatus(503, "orders cannot be recorded", store_failure_);
}

Error Manager::CheckStore(const Context& ctx) {
  if (Error err = db_->ProbeWrite(ctx)) return err;
  std::lock_guard lock(store_mu_);
  store_failure_ = Error();
  return Error();
}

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
                          std::string_view external_id, bool cancelled,
                          const std::optional<Decimal>& filled) {
  return Apply(ctx, identity, external_id, "order closed", [cancelled, &filled](Order& o) {
    if (IsSet(o.ClosedAt)) return ErrAlreadyClosed;
    if (filled && (filled->IsNegative() || *filled > o.TotalQuantity)) {
      return ErrInvalidFilledQuantity;
    }
    const Time now = Now();
    o.ClosedAt = now;
    o.Cancelled = cancelled;
    if (filled) {
      // What the exchange executed; a stored quantity never shrinks.
      if (*filled > o.FilledQuantity) o.FilledQuantity = *filled;
    } else if (!cancelled) {
      o.FilledQuantity = o.TotalQuantity;
    }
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
  std::shared_ptr<exchutil::Adapter> inner;
  exchutil::Identity identity;

  // Guards placing, settled, held and closed.
  std::mutex mu;
  std::condition_variable idle;  // placing fell to 0
  bool closed = false;           // the link closed: no refresh any more
  int placing = 0;               // placements between the intent and the store
  uint64_t settled = 0;          // placements whose store ended, so a lookup can tell it raced one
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
        idle.notify_all();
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

  // Waits until no placement is in flight; each ends by its deadline.
  void WaitIdle() {
    std::unique_lock lock(mu);
    closed = true;
    idle.wait(lock, [&] { return placing == 0; });
  }

  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Everything known of an intent, for its log records.
  static void Describe(logutil::Event& e, const Intent& i) {
    e.With("intent_id", i.ID)
        .With("identity_id", i.Identity.ID)
        .With("identity_type", i.Identity.Type)
        .With("identity_codename", i.Identity.Codename)
        .With("symbol", i.Symbol.String())
        .With("side", i.Side)
        .With("quantity", i.Quantity.String())
        .With("price", i.Price.String())
        .With("client_order_id", i.ClientOrderID)
        .With("created_at", i.CreatedAt);
  }

  void LogUnknown(const Error& err, const Intent& i) {
    logutil::Event e = manager->log().At(logutil::Level::kError);
    Describe(e, i);
    e.Err(err).Msg("placement outcome unknown");
  }

  // Stores the record of an order placed as the intent asked, unless one
  // exists, then closes the intent; false when the store failed (logged and
  // reported).
  bool Record(const Context& ctx, const Intent& i, const exchutil::Order& placed, Time placed_at) {
    Result<Order> existing = manager->db()->FetchOrderByExternalID(ctx, identity.ID, placed.ID);
    if (!existing) {
      Order record{
          .ID = NewSortableID(),
          .Identity = identity,
          .ExternalID = placed.ID,
          .Symbol = i.Symbol,
          .Side = i.Side,
          .Price = placed.Price,
          .TotalQuantity = placed.TotalQuantity.value_or(Decimal()),
          .FilledQuantity = placed.FilledQuantity.value_or(Decimal()),
          .Cancelled = std::nullopt,
          .Manual = i.Manual,
          .PlacedAt = placed_at,
          .AcceptedAt = std::nullopt,
          .ClosedAt = std::nullopt,
          .ArchivedAt = std::nullopt,
      };
      if (Error err = manager->db()->CreateOrder(ctx, record)) {
        // A live order that nothing tracks: worth an operator's attention.
        (void)logutil::Critical(err, manager->log());
        logutil::Event e = manager->log().At(logutil::Level::kError);
        Describe(e, i);
        e.With("exchange_id", placed.ID).Err(err).Msg("cannot save");
        manager->ReportStoreFailure(err);
        return false;
      }
      manager->ExecFns(record);
    }
    if (Error err = manager->db()->CloseIntent(ctx, i.ID, kIntentPlaced, placed.ID)) {
      // The record exists: the next activation closes the intent.
      manager->log().Error(err, "cannot close the placement intent",
                           {{"intent_id", i.ID}, {"exchange_id", placed.ID}});
    }
    return true;
  }

  // The intents this identity left open (a crash, a lost reply): each is
  // logged, then looked up by its client order id where the exchange can.
  void ResolveIntents(const Context& ctx) {
    Result<std::vector<Intent>> open = manager->db()->FetchOpenIntents(ctx, identity.ID);
    if (!open) {
      manager->log().Error(open.error(), "cannot read the placement intents");
      return;
    }
    for (Intent& i : *open) {
      i.Identity = identity;
      LogUnknown(NewError("no reply was recorded"), i);
      if (i.ClientOrderID.empty()) continue;
      Result<exchutil::OrderLookup> found =
          inner->OrderByClientID(ctx, i.Symbol, i.ClientOrderID, i.CreatedAt);
      if (!found) {
        if (found.error().Is(exchutil::ErrNoSuchOrder)) {
          if (Error err = manager->db()->CloseIntent(ctx, i.ID, kIntentNotPlaced, "")) {
            manager->log().Error(err, "cannot close the placement intent", {{"intent_id", i.ID}});
          } else {
            manager->log().Warn("placement outcome resolved: never placed",
                                {{"intent_id", i.ID}, {"client_order_id", i.ClientOrderID}});
          }
        } else if (!found.error().Is(exchutil::ErrNoClientOrderLookup)) {
          manager->log().Warn(found.error(), "cannot look the placement up",
                              {{"intent_id", i.ID}, {"client_order_id", i.ClientOrderID}});
        }
        continue;
      }
      if (!Record(ctx, i, found->order, i.CreatedAt)) return;
      manager->log().Warn("placement outcome resolved: placed",
                          {{"intent_id", i.ID}, {"exchange_id", found->order.ID}});
      std::string_view message;
      if (Error err = Apply(ctx, found->status, found->order, &message)) {
        if (!IsRefused(err)) manager->log().Warn(err, message);
      }
    }
  }

  // Every open record of this identity, brought to the state the exchange
  // reports: its open orders by symbol, then, for records no longer among
  // them, the order itself by its id where the exchange can be asked, else
  // its filled and cancelled lists where it has those. An order the
  // exchange says it does not have is logged at error level and its record
  // left open: nothing is known of its fate, and a fill must not be
  // invented. An exchange that neither looks orders up nor lists closed
  // ones leaves "not open" as the one thing known: such a record closes as
  // filled.
  void RefreshOpen(const Context& ctx) {
    httpserver::Query q;
    q.Limit = kDefaultOrdersLimit;
    q.Page = 1;
    q.Filters["identity_id_eq"] = identity.ID;
    q.Filters["closed_eq"] = "false";
    // Records first, the exchange after: an order recorded meanwhile was
    // on the exchange before it is asked.
    Result<OrderPage> page = manager->db()->FetchManyOrders(ctx, q);
    if (!page) {
      manager->log().Error(page.error(), "cannot read the open orders");
      return;
    }
    std::map<std::string, std::vector<Order>> by_symbol;
    for (Order& o : page->Orders) by_symbol[o.Symbol.String()].push_back(std::move(o));
    for (auto& [code, records] : by_symbol) {
      if (IsClosed() || ctx.Done()) return;
      const asset::Symbol symbol = records.front().Symbol;
      auto list = [&](std::string_view status) {
        return inner->Orders(ctx, {.Symbol = symbol, .Status = exchutil::OrderStatus(status)});
      };
      Result<std::vector<exchutil::Order>> open = list(exchutil::kOrderStatusOpen);
      if (!open) {
        manager->log().Warn(open.error(), "cannot refresh the open orders", {{"symbol", code}});
        continue;
      }
      std::map<std::string, exchutil::Order, std::less<>> open_ids;
      for (exchutil::Order& o : *open) open_ids.emplace(o.ID, std::move(o));
      std::optional<Closed> closed;
      for (const Order& r : records) {
        std::string_view message;
        Error err;
        exchutil::Order ex{.ID = r.ExternalID};
        if (auto it = open_ids.find(r.ExternalID); it != open_ids.end()) {
          const exchutil::Order& o = it->second;
          if (o.FilledQuantity && *o.FilledQuantity > r.FilledQuantity) {
            err = Apply(ctx, exchutil::OrderStatus(exchutil::kOrderStatusPartiallyFilled), o,
                        &message);
          } else if (!IsSet(r.AcceptedAt)) {
            err = Apply(ctx, exchutil::OrderStatus(exchutil::kOrderStatusOpen), o, &message);
          }
        } else if (Result<exchutil::OrderLookup> found =
                       inner->OrderByID(ctx, symbol, r.ExternalID);
                   found) {
          err = ApplyLookup(ctx, r, *found, &message);
        } else if (found.error().Is(exchutil::ErrNoSuchOrderID)) {
          manager->log().Error(
              found.error(), "order left the open list unknown to the exchange",
              {{"order_id", r.ID}, {"exchange_id", r.ExternalID}, {"symbol", code}});
        } else if (!found.error().Is(exchutil::ErrNoOrderLookup)) {
          manager->log().Warn(
              found.error(), "cannot look the order up",
              {{"order_id", r.ID}, {"exchange_id", r.ExternalID}, {"symbol", code}});
        } else {
          if (!closed) closed = ClosedIDs(list);
          if (auto it = closed->ids.find(r.ExternalID); it != closed->ids.end()) {
            err = Apply(ctx, it->second, ex, &message);
          } else if (!closed->listed && !closed->failed) {
            err = Apply(ctx, exchutil::OrderStatus(exchutil::kOrderStatusFilled), ex, &message);
          }
        }
        if (err && !IsRefused(err)) manager->log().Warn(err, message);
      }
    }
  }

  // The record r brought to the state of its order as looked up: the
  // executed quantity applied, a closed order closed as filled or
  // cancelled with it.
  Error ApplyLookup(const Context& ctx, const Order& r, const exchutil::OrderLookup& found,
                    std::string_view* message) {
    const exchutil::Order& o = found.order;
    if (found.status == exchutil::kOrderStatusFilled ||
        found.status == exchutil::kOrderStatusCancelled) {
      *message = found.status == exchutil::kOrderStatusFilled ? "cannot fill" : "cannot cancel";
      return manager->MarkClosed(ctx, identity, r.ExternalID,
                                 found.status == exchutil::kOrderStatusCancelled, o.FilledQuantity);
    }
    if (o.FilledQuantity && *o.FilledQuantity > r.FilledQuantity) {
      *message = "cannot update filled quantity";
      return manager->UpdateFilledQuantity(ctx, identity, r.ExternalID, o.FilledQuantity,
                                           std::nullopt, std::nullopt);
    }
    if (!IsSet(r.AcceptedAt)) {
      *message = "cannot accept";
      return manager->MarkAccepted(ctx, identity, r.ExternalID);
    }
    return Error();
  }

  // The filled and cancelled orders the exchange lists for a symbol.
  struct Closed {
    bool listed = false;  // false: the exchange lists neither (refuses the statuses)
    bool failed = false;  // a list could not be read: nothing is concluded
    std::map<std::string, exchutil::OrderStatus, std::less<>> ids;
  };
  template <class List>
  static Closed ClosedIDs(List& list) {
    Closed out;
    for (const exchutil::OrderStatus& status :
         {exchutil::OrderStatus(exchutil::kOrderStatusFilled),
          exchutil::OrderStatus(exchutil::kOrderStatusCancelled)}) {
      auto orders = list(status);
      if (!orders) {
        if (errutil::Code(orders.error()) != 400) out.failed = true;
        continue;
      }
      out.listed = true;
      for (const exchutil::Order& o : *orders) out.ids.emplace(o.ID, status);
    }
    return out;
  }

  // A change refused by the record's state: the record already says so.
  static bool IsRefused(const Error& err) {
    return err.Is(ErrAlreadyClosed) || err.Is(ErrAlreadyAccepted) ||
           err.Is(ErrInvalidFilledQuantity);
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
  tracker_->inner = inner_;
  tracker_->identity = std::move(identity);
}

Exchange::~Exchange() {
  std::lock_guard lock(unsub_mu_);
  if (unsub_) std::exchange(unsub_, nullptr)();
  if (unsub_stream_) std::exchange(unsub_stream_, nullptr)();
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
  // Events sent while the order stream was not subscribed never came.
  ex->unsub_stream_ =
      events.SubscribeOrderStreamSubscribed([tracker = ex->tracker_](const Context&) {
        auto [sync_ctx, cancel] = WithTimeout(Context::Background(), kSyncTimeout);
        tracker->RefreshOpen(sync_ctx);
        cancel();
      });
  return ex;
}

Result<exchutil::Order> Exchange::PlaceOrder(const Context& ctx,
                                             const exchutil::PlaceOrderOptions& opts) {
  Manager& m = *tracker_->manager;
  // Nothing is placed that could not be recorded.
  if (Error err = m.StoreFailure()) return Fail(err);
  // Nothing has gone out yet: a stop now places nothing.
  if (Error err = ctx.Err()) return Fail(err);

  tracker_->BeginPlacing();
  struct Done {
    const std::shared_ptr<Tracker>& tracker;
    std::string external_id;
    ~Done() { tracker->EndPlacing(tracker, external_id); }
  } done{tracker_, {}};

  // From here on the order may come to live on the exchange: a hard stop
  // or a time-out of the caller must not keep it from being recorded.
  auto [place_ctx, cancel] = WithTimeout(Context::Background(), kPlacementTimeout);
  struct Cancel {
    CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};

  exchutil::PlaceOrderOptions sent = opts;
  if (sent.ClientOrderID.empty()) sent.ClientOrderID = NewSortableID();
  const Intent intent{
      .ID = NewSortableID(),
      .Identity = tracker_->identity,
      .ClientOrderID = sent.ClientOrderID,
      .Symbol = opts.Symbol,
      .Side = opts.Side,
      .Quantity = opts.Quantity,
      .Price = opts.Price,
      .Manual = opts.Manual,
      .CreatedAt = Now(),
      .ClosedAt = std::nullopt,
      .Outcome = {},
      .ExternalID = {},
  };
  if (Error err = m.db()->CreateIntent(place_ctx, intent)) {
    logutil::Event e = m.log().At(logutil::Level::kError);
    Tracker::Describe(e, intent);
    e.Err(err).Msg("cannot save the placement intent");
    m.ReportStoreFailure(err);
    return Fail(errutil::NewStatus(503, "orders cannot be recorded", err));
  }

  Result<exchutil::Order> placed = inner_->PlaceOrder(place_ctx, sent);
  if (!placed) {
    const int code = errutil::Code(placed.error());
    if (code >= 400 && code < 500) {
      // Refused: nothing lives on the exchange.
      if (Error err = m.db()->CloseIntent(place_ctx, intent.ID, kIntentNotPlaced, "")) {
        m.log().Error(err, "cannot close the placement intent", {{"intent_id", intent.ID}});
      }
    } else {
      // No answer, or one that does not say: the order may be live.
      tracker_->LogUnknown(placed.error(), intent);
    }
    return placed;
  }
  done.external_id = placed->ID;
  (void)tracker_->Record(place_ctx, intent, *placed, Now());
  return placed;
}

Error Exchange::Init(const Context& ctx) {
  if (Error err = inner_->Init(ctx)) return err;
  // The activation's catching up must not wait for ever, nor end with the
  // caller that happened to initialise.
  auto [sync_ctx, cancel] = WithTimeout(Context::Background(), kSyncTimeout);
  tracker_->ResolveIntents(sync_ctx);
  tracker_->RefreshOpen(sync_ctx);
  cancel();
  return Error();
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
  // A placement in flight ends by its own deadline and is recorded first.
  tracker_->WaitIdle();
  // The link is done with either way: a failed close must not leave its
  // subscription behind.
  Error err = inner_->Close();
  std::lock_guard lock(unsub_mu_);
  if (unsub_) std::exchange(unsub_, nullptr)();
  if (unsub_stream_) std::exchange(unsub_stream_, nullptr)();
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

void AppendJSON(std::string& out, const Order& o) {
  // The members in to_json's order; the identity's as exchutil writes them.
  out += '{';
  AppendKey(out, "id", true);
  AppendString(out, o.ID);
  AppendKey(out, "identity");
  out += '{';
  AppendKey(out, "id", true);
  AppendString(out, o.Identity.ID);
  AppendKey(out, "type");
  AppendString(out, o.Identity.Type);
  AppendKey(out, "codename");
  AppendString(out, o.Identity.Codename);
  AppendKey(out, "created_at");
  AppendString(out, o.Identity.CreatedAt.FormatRFC3339());
  out += '}';
  AppendKey(out, "external_id");
  AppendString(out, o.ExternalID);
  AppendKey(out, "symbol");
  AppendString(out, o.Symbol.String());
  AppendKey(out, "side");
  AppendString(out, o.Side);
  AppendKey(out, "price");
  AppendString(out, o.Price.String());
  AppendKey(out, "total_quantity");
  AppendString(out, o.TotalQuantity.String());
  AppendKey(out, "filled_quantity");
  AppendString(out, o.FilledQuantity.String());
  AppendKey(out, "cancelled");
  out += o.Cancelled.value_or(false) ? "true" : "false";
  AppendKey(out, "manual");
  out += o.Manual ? "true" : "false";
  AppendKey(out, "placed_at");
  AppendString(out, o.PlacedAt.UTC().FormatRFC3339());
  AppendKey(out, "accepted_at");
  AppendString(out, TimeText(o.AcceptedAt));
  AppendKey(out, "closed_at");
  AppendString(out, TimeText(o.ClosedAt));
  out += '}';
}

}  // namespace qv::order
