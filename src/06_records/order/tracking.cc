#include "06_records/order/tracking.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "01_vocab/base/cleanup.h"
#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/recover.h"
#include "05_http/httpclient/client.h"

namespace qv::order {

const Error ErrRecordExists = NewError("order record exists");
const Error ErrAlreadyClosed = NewError("order is already closed");
const Error ErrAlreadyAccepted = NewError("order is already accepted");
const Error ErrInvalidFilledQuantity = NewError("invalid filled quantity");

namespace {

// The codes of the exchange's replies the order path tells apart: any 4xx
// refused the request (nothing lives on the exchange); 400 to a listing
// is the exchange listing no orders of that status.
constexpr int kBadRequest = 400;
constexpr int kFirstServerError = 500;
constexpr std::string_view kCannotRecordMessage = "orders cannot be recorded";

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

// What the debug log says of a change made, and the warning of one that
// failed.
std::string_view DoneMessage(const Change& c) {
  switch (c.kind) {
    case Change::Kind::kAccepted:
      return "order accepted";
    case Change::Kind::kFilled:
      return "order partially filled";
    case Change::Kind::kClosed:
      return "order closed";
  }
  return "order changed";
}

std::string_view FailureMessage(const Change& c) {
  switch (c.kind) {
    case Change::Kind::kAccepted:
      return "cannot accept";
    case Change::Kind::kFilled:
      return "cannot update filled quantity";
    case Change::Kind::kClosed:
      return c.cancelled ? "cannot cancel" : "cannot fill";
  }
  return "cannot change";
}

}  // namespace

Error CannotRecordError(Error cause) {
  return errutil::NewStatus(kCannotRecordCode, std::string(kCannotRecordMessage), std::move(cause));
}

bool CannotRecord(const Error& err) {
  const auto* s = err.As<errutil::StatusError>();
  return s != nullptr && s->code() == kCannotRecordCode && s->message() == kCannotRecordMessage;
}

Result<Change> ChangeOf(exchutil::OrderStatus status, const exchutil::Order& order) {
  switch (status) {
    case exchutil::OrderStatus::kOpen:
      return Change{.kind = Change::Kind::kAccepted};
    case exchutil::OrderStatus::kFilled:
      return Change{.kind = Change::Kind::kClosed, .cancelled = false};
    case exchutil::OrderStatus::kCancelled:
      return Change{.kind = Change::Kind::kClosed, .cancelled = true};
    case exchutil::OrderStatus::kPartiallyFilled:
      return Change{.kind = Change::Kind::kFilled,
                    .filled = order.FilledQuantity,
                    .unfilled = order.UnfilledQuantity,
                    .trade = order.TradeQuantity};
  }
  return Fail(exchutil::ErrInvalidOrderStatus);
}

Result<Order> Changed(Order o, const Change& c, Time now) {
  switch (c.kind) {
    case Change::Kind::kAccepted:
      if (IsSet(o.ClosedAt)) return Fail(ErrAlreadyClosed);
      if (IsSet(o.AcceptedAt)) return Fail(ErrAlreadyAccepted);
      o.AcceptedAt = now;
      return o;
    case Change::Kind::kFilled: {
      Decimal next;
      if (c.filled) {
        next = *c.filled;
      } else if (c.unfilled) {
        next = o.TotalQuantity - *c.unfilled;
      } else {
        next = o.FilledQuantity + c.trade.value_or(Decimal());
      }
      if (next <= o.FilledQuantity || next > o.TotalQuantity) {
        return Fail(ErrInvalidFilledQuantity);
      }
      if (!IsSet(o.AcceptedAt)) o.AcceptedAt = now;
      o.FilledQuantity = std::move(next);
      return o;
    }
    case Change::Kind::kClosed:
      if (IsSet(o.ClosedAt)) return Fail(ErrAlreadyClosed);
      if (c.filled && (c.filled->IsNegative() || *c.filled > o.TotalQuantity)) {
        return Fail(ErrInvalidFilledQuantity);
      }
      o.ClosedAt = now;
      o.Cancelled = c.cancelled;
      if (c.filled) {
        // What the exchange executed; a stored quantity never shrinks.
        if (*c.filled > o.FilledQuantity) o.FilledQuantity = *c.filled;
      } else if (!c.cancelled) {
        o.FilledQuantity = o.TotalQuantity;
      }
      if (!IsSet(o.AcceptedAt)) o.AcceptedAt = now;
      return o;
  }
  return Fail(NewError("unknown order change"));
}

Manager::Manager(logutil::Logger log, std::shared_ptr<DB> db)
    : log_(log.With({{"proxy", "orders"}})), db_(std::move(db)) {}

Manager::~Manager() { supv_.CloseAndWait(); }

void Manager::OnUpdate(UpdateListener fn) {
  WriterLock lock(fns_mu_);
  fns_.push_back(std::move(fn));
}

void Manager::Close() { supv_.CloseAndWait(); }

void Manager::OnStoreFailure(StoreFailureFunc fn) {
  MutexLock lock(store_mu_);
  on_store_failure_ = std::move(fn);
}

void Manager::ReportStoreFailure(const Error& cause) {
  StoreFailureFunc fn;
  {
    MutexLock lock(store_mu_);
    store_failure_ = cause;
    fn = on_store_failure_;
  }
  if (fn) fn(cause);
}

Error Manager::StoreFailure() const {
  MutexLock lock(store_mu_);
  if (!store_failure_) return Error();
  return CannotRecordError(store_failure_);
}

Error Manager::CheckStore(const Context& ctx) {
  if (Error err = db_->ProbeWrite(ctx)) return err;
  MutexLock lock(store_mu_);
  store_failure_ = Error();
  return Error();
}

void Manager::ExecFns(const Order& o) {
  ReaderLock lock(fns_mu_);
  for (const UpdateListener& fn : fns_) {
    supv_.Go([fn, o](const Context& ctx) { fn(ctx, o); });
  }
}

Error Manager::Apply(const Context& ctx, const exchutil::Identity& identity,
                     std::string_view external_id, const Change& change) {
  // In the shared transaction of the records and changes waiting at the
  // same time: an order's events during a burst of placements cost no
  // commit of their own. A missing record or a refused change writes
  // nothing and is this call's answer alone, not a failure of the others.
  Order changed;
  Error answer;
  Error err = Transact(ctx, [&](DBTx& tx) -> Error {
    answer = Error();
    Result<Order> o = tx.FetchOrderByExternalID(ctx, identity.ID, external_id);
    if (!o) {
      if (!o.error().Is(errutil::ErrNoRows) && !o.error().Is(errutil::ErrNotFound)) {
        return o.error();
      }
      answer = o.error();
      return Error();
    }
    Result<Order> next = Changed(*std::move(o), change, Now());
    if (!next) {
      answer = next.error();
      return Error();
    }
    if (Error e = tx.UpdateOrder(ctx, *next)) return e;
    changed = *std::move(next);
    return Error();
  });
  if (err) return err;
  if (answer) return answer;
  log_.Debug(DoneMessage(change), {{"exchange_id", external_id}});
  ExecFns(changed);
  return Error();
}

Error Manager::Transact(const Context& ctx, FunctionRef<Error(DBTx&)> fn) {
  PendingTx w{.fn = fn, .ctx = ctx, .err = Error(), .taken = false, .done = false};
  std::unique_lock lock(tx_mu_);
  tx_queue_.push_back(&w);
  // A shared transaction takes w, or its caller leads the next one.
  const bool ready = tx_cv_.wait(lock, ctx.Token(), [&] { return w.taken || !tx_running_; });
  if (!ready) {
    std::erase(tx_queue_, &w);
    return ctx.Err();
  }
  if (w.taken) {
    tx_cv_.wait(lock, [&] { return w.done; });
    return w.err;
  }
  tx_running_ = true;
  lock.unlock();
  // What waits by the time the store gives the transaction goes into it.
  Result<std::unique_ptr<DBTx>> begun = db_->BeginTx(ctx);
  lock.lock();
  std::vector<PendingTx*> batch;
  if (begun) {
    batch = std::exchange(tx_queue_, {});
  } else {
    w.err = begun.error();
    std::erase(tx_queue_, &w);
  }
  for (PendingTx* p : batch) p->taken = true;
  lock.unlock();
  if (begun) RunShared(**begun, batch, &w);
  lock.lock();
  for (PendingTx* p : batch) p->done = true;
  tx_running_ = false;
  tx_cv_.notify_all();
  return w.err;
}

void Manager::RunShared(DBTx& tx, std::span<PendingTx* const> batch, const PendingTx* leader) {
  Error err;
  for (PendingTx* p : batch) {
    if (Error e = p->ctx.Err()) {
      p->err = e;
      continue;
    }
    if ((err = p->fn(tx))) break;
  }
  if (!err) err = tx.Commit();
  if (!err) return;
  (void)tx.Rollback();
  std::vector<PendingTx*> again;
  for (PendingTx* p : batch) {
    if (!p->err) again.push_back(p);
  }
  // The transaction runs on its leader's context: a failure is the lone
  // caller's own only when it led. A leader that left (its context ended)
  // may have failed the commit for the others.
  if (again.size() == 1 && again.front() == leader) {
    again.front()->err = err;
    return;
  }
  // Each alone, for an outcome of its own.
  for (PendingTx* p : again) {
    Result<std::unique_ptr<DBTx>> own = db_->BeginTx(p->ctx);
    if (!own) {
      p->err = own.error();
      continue;
    }
    p->err = p->fn(**own);
    if (!p->err) p->err = (*own)->Commit();
    if (p->err) (void)(*own)->Rollback();
  }
}

std::size_t Manager::TransactionsWaiting() {
  std::lock_guard lock(tx_mu_);
  return tx_queue_.size();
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
    asset::Symbol symbol;
    exchutil::Order order;
  };

  std::shared_ptr<Manager> manager;
  std::shared_ptr<exchutil::Adapter> inner;
  exchutil::Identity identity;

  Mutex mu;
  CondVar idle;                        // placing fell to 0
  bool closed GUARDED_BY(mu) = false;  // the link closed: no refresh any more
  int placing GUARDED_BY(mu) = 0;      // placements between the intent and the store
  std::set<std::string, std::less<>> placing_ids GUARDED_BY(mu);  // their intents
  // Placements begun, so a listing can tell it raced one.
  uint64_t begun GUARDED_BY(mu) = 0;
  // Placements whose store ended, so a lookup can tell it raced one.
  uint64_t settled GUARDED_BY(mu) = 0;
  // Arrival order per id.
  std::map<std::string, std::vector<Event>, std::less<>> held GUARDED_BY(mu);
  // Placed ids whose record is being stored.
  std::set<std::string, std::less<>> recording GUARDED_BY(mu);
  // The subscriptions' refreshes: a newer one takes over.
  uint64_t refresh_round GUARDED_BY(mu) = 0;
  // Ends with the link: the waits of the lookups and refreshes behind.
  ContextOwner life{Context::Background()};

  void OnEvent(const Context& ctx, const exchutil::OrderStatus& status, const asset::Symbol& symbol,
               const exchutil::Order& order) {
    UniqueLock lock(mu);
    for (;;) {
      // Its record is being stored: the placement applies it in the same
      // transaction, or releases it when that ends.
      if (recording.contains(order.ID)) {
        held[order.ID].push_back({status, symbol, order});
        return;
      }
      const bool in_flight = placing > 0;
      const uint64_t seen = settled;
      lock.Unlock();
      std::string_view message;
      // While placements are in flight the event is most often one of
      // theirs, before its record: a read says so without waiting for the
      // writer, which the placements need.
      Error err;
      if (in_flight) {
        Result<Order> stored = manager->db()->FetchOrderByExternalID(ctx, identity.ID, order.ID);
        if (!stored) err = stored.error();
      }
      if (!IsNoRecord(err)) err = Apply(ctx, status, order, &message);
      lock.Lock();
      if (in_flight && IsNoRecord(err)) {
        // A placement stored its record meanwhile: look again.
        if (settled != seen) continue;
        held[order.ID].push_back({status, symbol, order});
        return;
      }
      lock.Unlock();
      // Nothing in flight: the order is not one of ours being placed now.
      if (IsNoRecord(err)) err = Adopt(ctx, status, symbol, order, err, &message);
      if (err) manager->log().Warn(err, message);
      return;
    }
  }

  void BeginPlacing(const std::string& intent_id) {
    MutexLock lock(mu);
    ++placing;
    ++begun;
    placing_ids.insert(intent_id);
  }

  // Ends a placement; external_id is the placed order's id (empty when the
  // exchange refused it). The released events run on the manager's
  // supervisor, so the placing call does not wait for their transactions.
  void EndPlacing(const std::shared_ptr<Tracker>& self, std::string_view intent_id,
                  std::string_view external_id) {
    std::vector<Event> events;
    {
      MutexLock lock(mu);
      --placing;
      ++settled;
      if (auto it = placing_ids.find(intent_id); it != placing_ids.end()) placing_ids.erase(it);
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
        idle.NotifyAll();
      }
    }
    if (events.empty()) return;
    // They run to their end even while the manager closes (a stop right
    // after the placement): each may be the only word of an order the
    // exchange executed, and its record a few statements away.
    manager->Go([self, events = std::move(events)](const Context&) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kSyncTimeout);
      for (const Event& e : events) {
        std::string_view message;
        Error err = self->Apply(ctx, e.status, e.order, &message);
        if (IsNoRecord(err)) err = self->Adopt(ctx, e.status, e.symbol, e.order, err, &message);
        if (err) self->manager->log().Warn(err, message);
      }
    });
  }

  // Waits until no placement is in flight; each ends by its deadline.
  void WaitIdle() {
    UniqueLock lock(mu);
    closed = true;
    idle.Wait(mu, [&]() REQUIRES(mu) { return placing == 0; });
    lock.Unlock();
    life.Cancel();
  }

  bool IsClosed() {
    MutexLock lock(mu);
    return closed;
  }

  // Everything known of an intent, for its log records.
  static void Describe(logutil::Event& e, const Intent& i) {
    e.With("intent_id", i.ID)
        .With("identity_id", i.Identity.ID)
        .With("identity_type", i.Identity.Type)
        .With("identity_codename", i.Identity.Codename)
        .With("symbol", i.Symbol.String())
        .With("side", exchutil::SideWord(i.Side))
        .With("quantity", i.Quantity.String())
        .With("price", i.Price.String())
        .With("client_order_id", i.client_order_id)
        .With("created_at", i.CreatedAt);
  }

  void LogUnknown(const Error& err, const Intent& i) {
    logutil::Event e = manager->log().At(logutil::Level::kError);
    Describe(e, i);
    e.Err(err).Msg("placement outcome unknown");
  }

  // Stores the record of an order placed as the intent asked, unless one
  // exists, and closes the intent, in one transaction; false when the store
  // failed (logged and reported). For the placement that sent it
  // (placing), the events of the order that came meanwhile go into the
  // same transaction: an exchange that fills at once costs no write of its
  // own. Those the store could not take stay held for EndPlacing. The
  // state the caller found the order in (found) goes into the transaction
  // too, so that the intent never reads closed before its order does;
  // where the record existed already it is applied after. An archived
  // record is the order's too: the intent closes with it, except for an
  // intent only matched by its terms (neither placing nor found), which
  // then belongs to another order and is left alone (*archived is set).
  bool Record(const Context& ctx, const Intent& i, const exchutil::Order& placed, Time placed_at,
              bool placing = false, const Event* found = nullptr, bool* archived = nullptr) {
    const bool matched_only = !placing && found == nullptr;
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
    if (placing) {
      MutexLock lock(mu);
      recording.insert(placed.ID);
    }
    const Order initial = record;
    // The events taken, in arrival order; of the last run, the record
    // after each change with the change's debug text, and the refusals.
    std::vector<Event> taken;
    if (found) taken.push_back(*found);
    std::vector<std::pair<Order, std::string_view>> states;
    std::vector<std::pair<Error, std::string_view>> refused;
    std::size_t applied = 0;
    // Takes what is held for the order; true when something came.
    auto pull = [&] {
      if (!placing) return false;
      MutexLock lock(mu);
      auto it = held.find(placed.ID);
      if (it == held.end()) return false;
      for (Event& e : it->second) taken.push_back(std::move(e));
      held.erase(it);
      return true;
    };
    // Applies the events taken since the last call; true when one changed
    // the record.
    auto apply = [&] {
      bool changed = false;
      for (; applied < taken.size(); ++applied) {
        const Event& e = taken[applied];
        std::string_view warning, done;
        if (Error err = ChangeFor(e.status, e.order, record, &warning, &done)) {
          refused.emplace_back(err, warning);
        } else if (!done.empty()) {
          changed = true;
          states.emplace_back(record, done);
        }
      }
      return changed;
    };
    bool created = false;
    bool was_archived = false;
    // May run more than once (a shared transaction that failed): each run
    // starts from the reply.
    Error err = manager->Transact(ctx, [&](DBTx& tx) -> Error {
      record = initial;
      states.clear();
      refused.clear();
      applied = 0;
      created = false;
      was_archived = false;
      Result<Order> existing = tx.FetchOrderByExternalID(ctx, identity.ID, placed.ID);
      if (!existing) {
        if (!IsNoRecord(existing.error())) return existing.error();
        states.emplace_back(initial, std::string_view());
        (void)pull();
        (void)apply();
        if (Error e = tx.CreateOrder(ctx, record); !e) {
          created = true;
        } else if (e.Is(ErrRecordExists)) {
          // Archived while its answer or event was on the way.
          was_archived = true;
          if (matched_only) return Error();
        } else {
          return e;
        }
      }
      if (Error e = tx.CloseIntent(ctx, i.ID, kIntentPlaced, placed.ID)) return e;
      // What came while the statements ran.
      if (created && pull() && apply()) {
        if (Error e = tx.UpdateOrder(ctx, record)) return e;
      }
      return Error();
    });
    if (placing) {
      MutexLock lock(mu);
      recording.erase(placed.ID);
      if (err && !taken.empty()) {
        // Not stored: the events go back before any that came since.
        std::vector<Event>& list = held[placed.ID];
        list.insert(list.begin(), std::make_move_iterator(taken.begin()),
                    std::make_move_iterator(taken.end()));
      }
    }
    if (err && !placing && ctx.Err()) {
      // A lookup or an event stopped with its exchange (a close, a
      // shutdown): the store did not fail, and the open intent is looked
      // up again on the next start.
      logutil::Event e = manager->log().At(logutil::Level::kWarn);
      Describe(e, i);
      e.With("exchange_id", placed.ID).Err(err).Msg("placement record left to the next lookup");
      return false;
    }
    if (err) {
      // A live order that nothing tracks: worth an operator's attention.
      (void)logutil::Critical(err, manager->log());
      logutil::Event e = manager->log().At(logutil::Level::kError);
      Describe(e, i);
      e.With("exchange_id", placed.ID).Err(err).Msg("cannot save");
      manager->ReportStoreFailure(err);
      return false;
    }
    if (archived) *archived = was_archived;
    if (was_archived && matched_only) return true;
    if (!created) {
      if (found && !was_archived) {
        std::string_view message;
        if (Error e = Apply(ctx, found->status, found->order, &message); e && !IsRefused(e)) {
          manager->log().Warn(e, message);
        }
      }
      return true;
    }
    // Told as if each change had been stored on its own.
    for (const auto& [state, done] : states) {
      if (!done.empty()) manager->log().Debug(done, {{"exchange_id", placed.ID}});
      manager->ExecFns(state);
    }
    for (const auto& [refusal, message] : refused) manager->log().Warn(refusal, message);
    return true;
  }

  // Closes the intent as never placed.
  void CloseNotPlaced(const Context& ctx, const Intent& i, std::string_view why) {
    if (Error err = manager->db()->CloseIntent(ctx, i.ID, kIntentNotPlaced, "")) {
      manager->log().Error(err, "cannot close the placement intent", {{"intent_id", i.ID}});
      return;
    }
    manager->log().Warn("placement outcome resolved: never placed",
                        {{"intent_id", i.ID}, {"client_order_id", i.client_order_id}, {"by", why}});
  }

  // Records what the exchange has of the intent's order and brings the
  // record to its state; false when the store failed.
  bool Resolved(const Context& ctx, const Intent& i, const exchutil::Order& order,
                const exchutil::OrderStatus& status, std::string_view why) {
    const Event found{.status = status, .symbol = i.Symbol, .order = order};
    if (!Record(ctx, i, order, i.CreatedAt, /*placing=*/false, &found)) return false;
    manager->log().Warn("placement outcome resolved: placed",
                        {{"intent_id", i.ID}, {"exchange_id", order.ID}, {"by", why}});
    return true;
  }

  // Looks the intent up by its client order id. True when that settled it
  // (found, or known never placed) or cannot settle it (the exchange cannot
  // be asked, the store failed); false when the lookup may be tried again.
  bool LookUp(const Context& ctx, const Intent& i) {
    if (i.client_order_id.empty()) return true;
    Result<exchutil::OrderLookup> found =
        inner->OrderByClientID(ctx, i.Symbol, i.client_order_id, i.CreatedAt);
    if (found) {
      (void)Resolved(ctx, i, found->order, found->status, "client order id");
      return true;
    }
    if (found.error().Is(exchutil::ErrNoClientOrderLookup)) return true;
    if (found.error().Is(exchutil::ErrNoSuchOrder)) {
      CloseNotPlaced(ctx, i, "client order id");
      return true;
    }
    manager->log().Warn(found.error(), "cannot look the placement up",
                        {{"intent_id", i.ID}, {"client_order_id", i.client_order_id}});
    return false;
  }

  // After a placement of unknown outcome: the lookup by client order id,
  // from just after the placement's deadline (an answer before it may miss
  // a request the exchange still works on), on a back-off.
  static void LookUpLater(const std::shared_ptr<Tracker>& self, const Intent& i) {
    if (i.client_order_id.empty()) return;
    const Manager::Retries r = self->manager->retries();
    self->manager->Go([self, i, r](const Context& task_ctx) {
      const Context both[] = {task_ctx, self->life.ctx()};
      auto [ctx, cancel] = WithAnyOf(both);
      Duration wait = std::max(Duration::zero(), i.CreatedAt.Add(r.lookup_after).Sub(Now()));
      Duration next = std::max(kSecond, r.lookup_max / 64);
      for (int n = 0; n < r.lookup_tries; ++n) {
        if (!ctx.SleepFor(wait)) break;
        auto [try_ctx, cancel_try] = WithTimeout(ctx, kSyncTimeout);
        if (self->LookUp(try_ctx, i)) break;
        wait = std::min(next, r.lookup_max);
        next = std::min(next * 2, r.lookup_max);
      }
    });
  }

  // Whether an order the exchange reports, without record, is what the
  // open intent i asked for, at now.
  static bool Matches(const Intent& i, const asset::Symbol& symbol, const exchutil::Order& o,
                      Time now) {
    if (i.Symbol.String() != symbol.String() || i.Side != o.Side) return false;
    if (!o.TotalQuantity || *o.TotalQuantity != i.Quantity) return false;
    // A market order's intent names no price.
    if (!i.Price.IsZero() && !o.Price.IsZero() && o.Price != i.Price) return false;
    return i.CreatedAt <= now && now.Sub(i.CreatedAt) <= kMatchWindow;
  }

  // The open intents of this identity that no placement of this link is
  // sending now, oldest first.
  Result<std::vector<Intent>> Unsettled(const Context& ctx) {
    Result<std::vector<Intent>> open = manager->db()->FetchOpenIntents(ctx, identity.ID);
    if (!open) return open;
    MutexLock lock(mu);
    std::erase_if(*open, [&](const Intent& i) REQUIRES(mu) { return placing_ids.contains(i.ID); });
    for (Intent& i : *open) i.Identity = identity;
    return open;
  }

  // An order event without record (none, the error that said so), matched
  // with an open intent: the order recorded from the event, then the event
  // applied. none when nothing matches.
  Error Adopt(const Context& ctx, const exchutil::OrderStatus& status, const asset::Symbol& symbol,
              const exchutil::Order& order, const Error& none, std::string_view* message) {
    Result<std::vector<Intent>> open = Unsettled(ctx);
    if (!open) return open.error();
    const Time now = Now();
    for (const Intent& i : *open) {
      if (!Matches(i, symbol, order, now)) continue;
      bool archived = false;
      if (!Record(ctx, i, order, i.CreatedAt, false, nullptr, &archived)) {
        return Error();  // logged and reported
      }
      // The order has a record, archived: it is no placement of unknown
      // outcome, and its event has nothing left to change.
      if (archived) return Error();
      manager->log().Warn("placement outcome resolved: placed",
                          {{"intent_id", i.ID}, {"exchange_id", order.ID}, {"by", "order event"}});
      Error err = Apply(ctx, status, order, message);
      return IsRefused(err) ? Error() : err;
    }
    return none;
  }

  // The open orders the exchange lists without record, matched with the
  // open intents of their symbols. Skipped while a placement is in flight,
  // or when one began during the listing: its order may be listed before
  // its record is stored.
  void AdoptListed(const Context& ctx) {
    uint64_t start;
    {
      MutexLock lock(mu);
      if (placing > 0) return;
      start = begun;
    }
    Result<std::vector<Intent>> open = Unsettled(ctx);
    if (!open) {
      manager->log().Error(open.error(), "cannot read the placement intents");
      return;
    }
    std::map<std::string, std::vector<Intent>> by_symbol;
    for (Intent& i : *open) by_symbol[i.Symbol.String()].push_back(std::move(i));
    for (auto& [code, intents] : by_symbol) {
      if (IsClosed() || ctx.Done()) return;
      const asset::Symbol symbol = intents.front().Symbol;
      Result<std::vector<exchutil::Order>> listed =
          inner->Orders(ctx, {.Symbol = symbol, .Status = exchutil::OrderStatus::kOpen});
      if (!listed) {
        manager->log().Warn(listed.error(), "cannot list the open orders", {{"symbol", code}});
        continue;
      }
      {
        MutexLock lock(mu);
        if (placing > 0 || begun != start) return;
      }
      const Time now = Now();
      for (const exchutil::Order& o : *listed) {
        Result<Order> existing = manager->db()->FetchOrderByExternalID(ctx, identity.ID, o.ID);
        if (existing) continue;
        if (!IsNoRecord(existing.error())) {
          manager->log().Warn(existing.error(), "cannot read the order", {{"exchange_id", o.ID}});
          continue;
        }
        auto it = std::find_if(intents.begin(), intents.end(),
                               [&](const Intent& i) { return Matches(i, symbol, o, now); });
        if (it == intents.end()) continue;
        const Intent i = *it;
        intents.erase(it);
        const bool partly = o.FilledQuantity && o.FilledQuantity->IsPositive();
        if (!Resolved(
                ctx, i, o,
                partly ? exchutil::OrderStatus::kPartiallyFilled : exchutil::OrderStatus::kOpen,
                "open order list")) {
          return;
        }
      }
    }
  }

  // The intents this identity left open (a crash, a lost reply): closed
  // when their record is stored already, else looked up by client order id
  // where the exchange can, else matched with the open orders it lists.
  // What is left is logged once.
  void ResolveIntents(const Context& ctx) {
    Result<std::vector<Intent>> open = Unsettled(ctx);
    if (!open) {
      manager->log().Error(open.error(), "cannot read the placement intents");
      return;
    }
    for (const Intent& i : *open) {
      // A record stored without the close of its intent (a file written
      // before the two went into one transaction).
      Result<Order> stored = manager->db()->FetchIntentRecord(ctx, i, kPlacementTimeout + kSecond);
      if (stored) {
        if (Error err = manager->db()->CloseIntent(ctx, i.ID, kIntentPlaced, stored->ExternalID)) {
          manager->log().Error(err, "cannot close the placement intent", {{"intent_id", i.ID}});
        } else {
          manager->log().Warn(
              "placement outcome resolved: placed",
              {{"intent_id", i.ID}, {"exchange_id", stored->ExternalID}, {"by", "stored record"}});
        }
        continue;
      }
      if (!IsNoRecord(stored.error())) {
        manager->log().Warn(stored.error(), "cannot read the order of the placement intent",
                            {{"intent_id", i.ID}});
      }
      (void)LookUp(ctx, i);
      if (manager->StoreFailure()) return;
    }
    AdoptListed(ctx);
    LogLeft(ctx);
  }

  // One record of the intents still open, with their count and ids.
  void LogLeft(const Context& ctx) {
    Result<std::vector<Intent>> left = Unsettled(ctx);
    if (!left || left->empty()) return;
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const Intent& i : *left) ids.push_back(i.ID);
    manager->log()
        .At(logutil::Level::kError)
        .With("count", left->size())
        .With("intent_ids", ids)
        .Msg("placements of unknown outcome");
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
  // False when something could not be read: the refresh is not complete.
  bool RefreshOpen(const Context& ctx) {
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
      return false;
    }
    bool complete = true;
    std::map<std::string, std::vector<Order>> by_symbol;
    for (Order& o : page->orders) by_symbol[o.Symbol.String()].push_back(std::move(o));
    for (auto& [code, records] : by_symbol) {
      if (IsClosed() || ctx.Done()) return false;
      const asset::Symbol symbol = records.front().Symbol;
      auto list = [&](exchutil::OrderStatus status) {
        return inner->Orders(ctx, {.Symbol = symbol, .Status = status});
      };
      Result<std::vector<exchutil::Order>> open = list(exchutil::OrderStatus::kOpen);
      if (!open) {
        manager->log().Warn(open.error(), "cannot refresh the open orders", {{"symbol", code}});
        complete = false;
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
            err = Apply(ctx, exchutil::OrderStatus::kPartiallyFilled, o, &message);
          } else if (!IsSet(r.AcceptedAt)) {
            err = Apply(ctx, exchutil::OrderStatus::kOpen, o, &message);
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
          complete = false;
          manager->log().Warn(
              found.error(), "cannot look the order up",
              {{"order_id", r.ID}, {"exchange_id", r.ExternalID}, {"symbol", code}});
        } else {
          if (!closed) {
            closed = ClosedIDs(list);
            if (closed->failed) complete = false;
          }
          if (auto it = closed->ids.find(r.ExternalID); it != closed->ids.end()) {
            err = Apply(ctx, it->second, ex, &message);
          } else if (!closed->listed && !closed->failed) {
            err = Apply(ctx, exchutil::OrderStatus::kFilled, ex, &message);
          }
        }
        if (err && !IsRefused(err)) manager->log().Warn(err, message);
      }
    }
    return complete;
  }

  // The refresh after a subscription: now, and again on a back-off while
  // it is incomplete, until a newer subscription's refresh takes over or
  // the link closes.
  static void RefreshSubscribed(const std::shared_ptr<Tracker>& self) {
    uint64_t round;
    {
      MutexLock lock(self->mu);
      round = ++self->refresh_round;
    }
    auto current = [self, round] {
      MutexLock lock(self->mu);
      return !self->closed && self->refresh_round == round;
    };
    // A refresh begun runs to its end (its own deadline) also when the
    // link closes meanwhile: what it learnt is stored; only the waits
    // between tries end with the link.
    auto once = [self] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kSyncTimeout);
      const bool done = self->RefreshOpen(ctx);
      if (done) self->AdoptListed(ctx);
      return done;
    };
    if (once()) return;
    const Manager::Retries r = self->manager->retries();
    self->manager->Go([self, current, once, r](const Context& task_ctx) {
      const Context both[] = {task_ctx, self->life.ctx()};
      auto [ctx, cancel] = WithAnyOf(both);
      for (Duration wait = r.refresh_first;; wait = std::min(wait * 2, r.refresh_max)) {
        if (!ctx.SleepFor(wait) || !current()) break;
        self->manager->log().Info("refreshing the open orders again");
        if (once()) break;
      }
    });
  }

  // The record r brought to the state of its order as looked up: the
  // executed quantity applied, a closed order closed as filled or
  // cancelled with it.
  Error ApplyLookup(const Context& ctx, const Order& r, const exchutil::OrderLookup& found,
                    std::string_view* message) {
    const exchutil::Order& o = found.order;
    Change c;
    if (found.status == exchutil::OrderStatus::kFilled ||
        found.status == exchutil::OrderStatus::kCancelled) {
      c = {.kind = Change::Kind::kClosed,
           .cancelled = found.status == exchutil::OrderStatus::kCancelled,
           .filled = o.FilledQuantity};
    } else if (o.FilledQuantity && *o.FilledQuantity > r.FilledQuantity) {
      c = {.kind = Change::Kind::kFilled, .filled = o.FilledQuantity};
    } else if (!IsSet(r.AcceptedAt)) {
      c = {.kind = Change::Kind::kAccepted};
    } else {
      return Error();
    }
    *message = FailureMessage(c);
    return manager->Apply(ctx, identity, r.ExternalID, c);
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
    for (const exchutil::OrderStatus status :
         {exchutil::OrderStatus::kFilled, exchutil::OrderStatus::kCancelled}) {
      auto orders = list(status);
      if (!orders) {
        if (errutil::Code(orders.error()) != kBadRequest) out.failed = true;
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

  // Applies to o, not yet stored, the change an event stands for, as
  // Apply stores it. A refusal leaves o as it was; *warning is the text it
  // is logged with. *done is the debug text of the change.
  static Error ChangeFor(exchutil::OrderStatus status, const exchutil::Order& order, Order& o,
                         std::string_view* warning, std::string_view* done) {
    *done = {};
    Result<Change> c = ChangeOf(status, order);
    if (!c) {
      *warning = "cannot change";
      return c.error();
    }
    *warning = FailureMessage(*c);
    Result<Order> next = Changed(o, *c, Now());
    if (!next) return next.error();
    o = *std::move(next);
    *done = DoneMessage(*c);
    return Error();
  }

  // The state change an event stands for. message is the warning a
  // failure is logged with.
  Error Apply(const Context& ctx, const exchutil::OrderStatus& status, const exchutil::Order& order,
              std::string_view* message) {
    Result<Change> c = ChangeOf(status, order);
    if (!c) {
      *message = "cannot change";
      return c.error();
    }
    *message = FailureMessage(*c);
    return manager->Apply(ctx, identity, order.ID, *c);
  }
};

Exchange::Exchange(std::shared_ptr<Manager> manager, std::shared_ptr<exchutil::Adapter> inner,
                   exchutil::Identity identity)
    : Passthrough(std::move(inner)), tracker_(std::make_shared<Tracker>()) {
  tracker_->manager = std::move(manager);
  tracker_->inner = inner_;
  tracker_->identity = std::move(identity);
}

Exchange::~Exchange() {
  MutexLock lock(unsub_mu_);
  if (unsub_) std::exchange(unsub_, nullptr)();
  if (unsub_stream_) std::exchange(unsub_stream_, nullptr)();
}

std::shared_ptr<Exchange> NewExchange(std::shared_ptr<Manager> manager,
                                      std::shared_ptr<exchutil::Adapter> inner,
                                      exchutil::EventSubscriber& events,
                                      exchutil::Identity identity) {
  auto ex = std::make_shared<Exchange>(std::move(manager), std::move(inner), std::move(identity));
  // Nothing else sees ex yet; the lock is for the analysis.
  MutexLock lock(ex->unsub_mu_);
  ex->unsub_ = events.SubscribeAllOrders(
      [tracker = ex->tracker_](const Context& ctx, const exchutil::OrderStatus& status,
                               const asset::Symbol& symbol, const exchutil::Order& order) {
        tracker->OnEvent(ctx, status, symbol, order);
      });
  // Events sent while the order stream was not subscribed never came.
  ex->unsub_stream_ = events.SubscribeOrderStreamSubscribed(
      [tracker = ex->tracker_](const Context&) { Exchange::Tracker::RefreshSubscribed(tracker); });
  return ex;
}

Result<exchutil::Order> Exchange::PlaceOrder(const Context& ctx,
                                             const exchutil::PlaceOrderOptions& opts) {
  Manager& m = *tracker_->manager;
  // Nothing is placed that could not be recorded.
  if (Error err = m.StoreFailure()) return Fail(err);
  // Nothing has gone out yet: a stop now places nothing.
  if (Error err = ctx.Err()) return Fail(err);

  // From here on the order may come to live on the exchange: a hard stop
  // or a time-out of the caller must not keep it from being recorded.
  auto [place_ctx, cancel] = WithTimeout(Context::Background(), kPlacementTimeout);

  exchutil::PlaceOrderOptions sent = opts;
  if (sent.client_order_id.empty()) sent.client_order_id = NewSortableID();
  const Intent intent{
      .ID = NewSortableID(),
      .Identity = tracker_->identity,
      .client_order_id = sent.client_order_id,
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
  tracker_->BeginPlacing(intent.ID);
  std::string external_id;  // once placed
  Cleanup done([&] { tracker_->EndPlacing(tracker_, intent.ID, external_id); });

  // In the queue of the records and changes: placements in flight at once
  // share the commits of their intents with each other and with the
  // records of the ones whose reply came. Whatever shape it takes, the
  // intent is committed before its request goes out.
  if (Error err =
          m.Transact(place_ctx, [&](DBTx& tx) { return tx.CreateIntent(place_ctx, intent); })) {
    logutil::Event e = m.log().At(logutil::Level::kError);
    Tracker::Describe(e, intent);
    e.Err(err).Msg("cannot save the placement intent");
    m.ReportStoreFailure(err);
    return Fail(CannotRecordError(err));
  }

  Result<exchutil::Order> placed = inner_->PlaceOrder(place_ctx, sent);
  if (!placed) {
    const int code = errutil::Code(placed.error());
    if ((code >= kBadRequest && code < kFirstServerError) ||
        placed.error().Is(httpclient::ErrNotSent)) {
      // Refused, or never sent: nothing lives on the exchange.
      if (Error err = m.db()->CloseIntent(place_ctx, intent.ID, kIntentNotPlaced, "")) {
        m.log().Error(err, "cannot close the placement intent", {{"intent_id", intent.ID}});
      }
    } else {
      // No answer, or one that does not say: the order may be live.
      tracker_->LogUnknown(placed.error(), intent);
      Tracker::LookUpLater(tracker_, intent);
    }
    return placed;
  }
  external_id = placed->ID;
  (void)tracker_->Record(place_ctx, intent, *placed, Now(), /*placing=*/true);
  return placed;
}

Error Exchange::Init(const Context& ctx) {
  if (Error err = inner_->Init(ctx)) return err;
  // The activation's catching up must not wait for ever, nor end with the
  // caller that happened to initialise.
  auto [sync_ctx, cancel] = WithTimeout(Context::Background(), kSyncTimeout);
  tracker_->ResolveIntents(sync_ctx);
  (void)tracker_->RefreshOpen(sync_ctx);
  return Error();
}

httpserver::Query Exchange::OrdersQuery(const exchutil::OrderOptions& opts) const {
  httpserver::Query q;
  q.Limit = opts.Limit == 0 ? kDefaultOrdersLimit : opts.Limit;
  q.Page = 1;
  q.Filters["identity_id_eq"] = tracker_->identity.ID;
  q.Filters["symbol_eq"] = opts.Symbol.String();
  if (opts.Side != exchutil::Side::kNone) q.Filters["side_eq"] = exchutil::SideWord(opts.Side);

  std::string time_field = "accepted_at";
  if (opts.Status == exchutil::OrderStatus::kOpen) {
    q.Filters["closed_eq"] = "false";
    q.Filters["accepted_eq"] = "true";
  } else if (opts.Status == exchutil::OrderStatus::kPartiallyFilled) {
    q.Filters["closed_eq"] = "false";
    q.Filters["accepted_eq"] = "true";
    q.Filters["filled_quantity_gt"] = "0";
  } else {
    time_field = "closed_at";
    q.Filters["closed_eq"] = "true";
    q.Filters["accepted_eq"] = "true";
    q.Filters["cancelled_eq"] = opts.Status == exchutil::OrderStatus::kCancelled ? "true" : "false";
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
  // Validated upstream; no status, or a value outside them, must not widen
  // the query.
  if (!opts.Status || exchutil::OrderStatusWord(*opts.Status).empty()) {
    return Fail(exchutil::ErrInvalidOrderStatus);
  }
  Result<OrderPage> page = tracker_->manager->db()->FetchManyOrders(ctx, OrdersQuery(opts));
  if (!page) return Fail(page.error());
  std::vector<exchutil::Order> out;
  out.reserve(page->orders.size());
  // The store gives the newest first; callers get the oldest first.
  for (auto it = page->orders.rbegin(); it != page->orders.rend(); ++it) {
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
  MutexLock lock(unsub_mu_);
  if (unsub_) std::exchange(unsub_, nullptr)();
  if (unsub_stream_) std::exchange(unsub_stream_, nullptr)();
  return err;
}

void to_json(nlohmann::ordered_json& j, const Order& o) {
  j = nlohmann::ordered_json::object();
  j["id"] = o.ID;
  exchutil::to_json(j["identity"], o.Identity);
  j["external_id"] = o.ExternalID;
  j["symbol"] = o.Symbol.String();
  j["side"] = exchutil::SideWord(o.Side);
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
  AppendString(out, exchutil::SideWord(o.Side));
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
