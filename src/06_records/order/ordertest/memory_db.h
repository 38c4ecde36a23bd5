// An order store in memory for the tests of order tracking.
//
// MemoryDB keeps records and intents by id in public fields that tests set
// and read under mu. A transaction's writes land on Commit only. The *_error
// fields make the matching calls fail: create_error creating records,
// intent_error creating intents (also inside transactions), probe_error
// probing, commit_error every transaction's commit and close_error closing
// intents inside transactions. CreateOrder refuses an ended context, as the
// database does, and an order that has a record (ErrRecordExists); fetches
// by external id skip archived records, and FetchIntentRecord follows the
// system database's rule.
//
// Thread safety: every method may be called from any thread; tests lock mu
// to touch the fields.
#ifndef QV_06_RECORDS_ORDER_ORDERTEST_MEMORY_DB_H_
#define QV_06_RECORDS_ORDER_ORDERTEST_MEMORY_DB_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/query.h"
#include "06_records/order/order.h"

namespace qv::order::ordertest {

class MemoryDB final : public DB {
 public:
  // Guards the fields below.
  std::mutex mu;
  std::map<std::string, Order> rows;
  Error create_error;
  OrderPage page;
  httpserver::Query last_query;
  int rollbacks = 0;
  int commits = 0;          // writes that stood on their own, and transactions committed
  int commit_failures = 0;  // the next transactions whose commit fails

  Result<uint64_t> CountOrders(const Context&) override { return rows.size(); }
  // Whether the order has a record, an archived one included; mu held.
  bool RecordedLocked(const Order& o) const {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
      return row.second.Identity.ID == o.Identity.ID && row.second.ExternalID == o.ExternalID;
    });
  }
  // Refuses an ended context, as the database does.
  Error CreateOrder(const Context& ctx, const Order& o) override {
    if (Error err = ctx.Err()) return err;
    std::lock_guard lock(mu);
    if (create_error) return create_error;
    if (RecordedLocked(o)) return ErrRecordExists;
    rows[o.ID] = o;
    ++commits;
    return Error();
  }
  Result<OrderPage> FetchManyOrders(const Context&, const httpserver::Query& q) override {
    std::lock_guard lock(mu);
    last_query = q;
    return page;
  }
  Result<Order> FetchOrderByExternalID(const Context&, std::string_view identity_id,
                                       std::string_view external_id) override {
    std::lock_guard lock(mu);
    for (const auto& [id, o] : rows) {
      if (o.Identity.ID == identity_id && o.ExternalID == external_id && !o.ArchivedAt) return o;
    }
    return Fail(errutil::ErrNoRows);
  }
  Result<Order> FetchOrderByID(const Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return Fail(errutil::ErrNoRows);
    return it->second;
  }
  Error UpdateOrder(const Context&, const Order& o) override {
    std::lock_guard lock(mu);
    rows[o.ID] = o;
    ++commits;
    return Error();
  }

  class Tx final : public DBTx {
   public:
    explicit Tx(MemoryDB& db) : db_(db) {}
    Error CreateIntent(const Context& ctx, const Intent& i) override {
      if (Error err = ctx.Err()) return err;
      std::lock_guard lock(db_.mu);
      if (db_.intent_error) return db_.intent_error;
      intents_.push_back(i);
      return Error();
    }
    Error CloseIntent(const Context&, std::string_view id, std::string_view outcome,
                      std::string_view external_id) override {
      std::lock_guard lock(db_.mu);
      if (db_.close_error) return db_.close_error;
      closes_.push_back({std::string(id), std::string(outcome), std::string(external_id)});
      return Error();
    }
    Error Commit() override {
      {
        std::lock_guard lock(db_.mu);
        if (db_.commit_error) return db_.commit_error;
        if (db_.commit_failures > 0) {
          --db_.commit_failures;
          return NewError("disk I/O error");
        }
        ++db_.commits;
      }
      std::lock_guard lock(db_.mu);
      for (const Intent& i : intents_) db_.intents[i.ID] = i;
      for (const Order& o : creates_) db_.rows[o.ID] = o;
      for (const Order& o : writes_) db_.rows[o.ID] = o;
      for (const auto& [id, outcome, external_id] : closes_) {
        db_.CloseIntentLocked(id, outcome, external_id);
      }
      intents_.clear();
      creates_.clear();
      writes_.clear();
      closes_.clear();
      return Error();
    }
    Error Rollback() override {
      std::lock_guard lock(db_.mu);
      ++db_.rollbacks;
      return Error();
    }
    Result<uint64_t> CountOrders(const Context& ctx) override { return db_.CountOrders(ctx); }
    Error CreateOrder(const Context& ctx, const Order& o) override {
      if (Error err = ctx.Err()) return err;
      std::lock_guard lock(db_.mu);
      if (db_.create_error) return db_.create_error;
      if (db_.RecordedLocked(o)) return ErrRecordExists;
      creates_.push_back(o);
      return Error();
    }
    Result<OrderPage> FetchManyOrders(const Context& ctx, const httpserver::Query& q) override {
      return db_.FetchManyOrders(ctx, q);
    }
    Result<Order> FetchOrderByExternalID(const Context& ctx, std::string_view identity_id,
                                         std::string_view external_id) override {
      return db_.FetchOrderByExternalID(ctx, identity_id, external_id);
    }
    Result<Order> FetchOrderByID(const Context& ctx, std::string_view id) override {
      return db_.FetchOrderByID(ctx, id);
    }
    Error UpdateOrder(const Context&, const Order& o) override {
      writes_.push_back(o);
      return Error();
    }

   private:
    struct Close {
      std::string id, outcome, external_id;
    };
    MemoryDB& db_;
    std::vector<Intent> intents_;
    std::vector<Order> creates_;
    std::vector<Order> writes_;
    std::vector<Close> closes_;
  };
  std::function<void()> on_begin;  // set before use: runs as a transaction begins
  Result<std::unique_ptr<DBTx>> BeginTx(const Context&) override {
    if (on_begin) on_begin();
    return std::unique_ptr<DBTx>(std::make_unique<Tx>(*this));
  }

  // Intents by id; intent_error fails creating them, probe_error probing.
  std::map<std::string, Intent> intents;
  Error intent_error;
  Error probe_error;
  Error commit_error;  // fails every transaction's commit
  Error close_error;   // fails closing intents inside transactions
  Error CreateIntent(const Context& ctx, const Intent& i) override {
    if (Error err = ctx.Err()) return err;
    std::lock_guard lock(mu);
    if (intent_error) return intent_error;
    intents[i.ID] = i;
    ++commits;
    return Error();
  }
  Error CloseIntent(const Context&, std::string_view id, std::string_view outcome,
                    std::string_view external_id) override {
    std::lock_guard lock(mu);
    CloseIntentLocked(id, outcome, external_id);
    ++commits;
    return Error();
  }
  // Holds mu.
  void CloseIntentLocked(std::string_view id, std::string_view outcome,
                         std::string_view external_id) {
    auto it = intents.find(std::string(id));
    if (it == intents.end() || it->second.ClosedAt) return;
    it->second.ClosedAt = Now();
    it->second.Outcome = outcome;
    it->second.ExternalID = external_id;
  }
  Result<std::vector<Intent>> FetchOpenIntents(const Context&,
                                               std::string_view identity_id) override {
    std::lock_guard lock(mu);
    std::vector<Intent> out;
    for (const auto& [id, i] : intents) {
      if (!i.ClosedAt && (identity_id.empty() || i.Identity.ID == identity_id)) out.push_back(i);
    }
    return out;
  }
  // By the same rule as the system database's.
  Result<Order> FetchIntentRecord(const Context&, const Intent& i, Duration after) override {
    std::lock_guard lock(mu);
    const Order* best = nullptr;
    for (const auto& [id, o] : rows) {
      if (o.Identity.ID != i.Identity.ID || o.Symbol.String() != i.Symbol.String() ||
          o.Side != i.Side || o.PlacedAt < i.CreatedAt || o.PlacedAt > i.CreatedAt.Add(after)) {
        continue;
      }
      bool named = std::any_of(intents.begin(), intents.end(), [&](const auto& e) {
        return e.second.ClosedAt && e.second.ExternalID == o.ExternalID;
      });
      if (!named && (!best || o.PlacedAt < best->PlacedAt)) best = &o;
    }
    if (!best) return Fail(errutil::ErrNoRows);
    return *best;
  }
  Error ProbeWrite(const Context&) override {
    std::lock_guard lock(mu);
    return probe_error;
  }
  std::vector<Intent> Intents() {
    std::lock_guard lock(mu);
    std::vector<Intent> out;
    for (const auto& [id, i] : intents) out.push_back(i);
    return out;
  }

  Order Only() {
    std::lock_guard lock(mu);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? Order() : rows.begin()->second;
  }
};

}  // namespace qv::order::ordertest

#endif  // QV_06_RECORDS_ORDER_ORDERTEST_MEMORY_DB_H_
