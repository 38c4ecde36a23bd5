// Orders, archived instead of deleted once outside the newest unarchived ones.
//
// Filter keys of FetchManyOrders (values as text):
//   side_eq                 "buy" or "sell", trimmed, any letter case (empty
//                           after trimming selects nothing)
//   symbol_eq               a symbol
//   symbol_includes         non-empty text
//   manual_eq, cancelled_eq, accepted_eq, closed_eq
//                           a flag ("1", "t", "T", "TRUE", "true", "True" or
//                           the same for false); cancelled_eq false also
//                           selects orders whose flag is unset; accepted_eq
//                           and closed_eq test whether the time is set
//   accepted_at_ge, accepted_at_le, closed_at_ge, closed_at_le
//                           RFC 3339 times (UTC when no offset is given)
//   filled_quantity_ge, filled_quantity_gt, filled_quantity_le
//                           decimals, compared as numbers
//   identity_id_eq          a 20-character id
//   identity_type_eq, identity_type_includes, identity_codename_eq,
//   identity_codename_includes
//                           non-empty text
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "01_vocab/base/ids.h"
#include "02_util/configutil/core.h"
#include "04_sql/dbutil/detect.h"
#include "04_sql/dbutil/page.h"
#include "04_sql/sqlutil/select.h"
#include "05_http/httpserver/errors.h"
#include "08_storage/systemdb/store_util.h"
#include "08_storage/systemdb/systemdb.h"

namespace qv::systemdb {

namespace {

using dbutil::Row;
using dbutil::Value;
using internal::ParseBool;
using internal::ReadOptionalTime;
using internal::ReadTime;

#define QV_ORDER_SELECT                                                              \
  "SELECT orders.id, orders.external_id, orders.symbol, orders.side, orders.price, " \
  "orders.total_quantity, orders.filled_quantity, orders.cancelled, orders.manual, " \
  "orders.placed_at, orders.accepted_at, orders.closed_at, orders.archived_at, "     \
  "exchange_identities.id, exchange_identities.type, exchange_identities.codename, " \
  "exchange_identities.created_at FROM orders INNER JOIN exchange_identities ON "    \
  "orders.fk_exchange_identities_id_belongs_to = exchange_identities.id WHERE "      \
  "orders.archived_at IS NULL"

constexpr char kOrderColumns[] =
    "orders.id, orders.external_id, orders.symbol, orders.side, orders.price, "
    "orders.total_quantity, orders.filled_quantity, orders.cancelled, orders.manual, "
    "orders.placed_at, orders.accepted_at, orders.closed_at, orders.archived_at, "
    "exchange_identities.id, exchange_identities.type, exchange_identities.codename, "
    "exchange_identities.created_at";
constexpr char kOrderJoin[] =
    "INNER JOIN exchange_identities ON "
    "orders.fk_exchange_identities_id_belongs_to = exchange_identities.id";
constexpr char kOrderFetchByID[] = QV_ORDER_SELECT " AND orders.id = $1 LIMIT 1";
constexpr char kOrderFetchByExternalID[] = QV_ORDER_SELECT
    " AND (orders.fk_exchange_identities_id_belongs_to = $1 AND orders.external_id = $2) LIMIT 1";
// An order that no closed intent claims: a placement stored it but the
// close of its intent was lost.
constexpr char kOrderFetchOfIntent[] = QV_ORDER_SELECT
    " AND orders.fk_exchange_identities_id_belongs_to = $1 AND orders.symbol = $2 AND "
    "orders.side = $3 AND orders.placed_at >= $4 AND orders.placed_at <= $5 AND NOT EXISTS "
    "(SELECT 1 FROM order_intents WHERE order_intents.fk_exchange_identities_id_belongs_to = $1 "
    "AND order_intents.external_id = orders.external_id) "
    "ORDER BY orders.placed_at, orders.id LIMIT 1";
#undef QV_ORDER_SELECT

constexpr char kOrderInsert[] =
    "INSERT INTO orders VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";
constexpr char kOrderUpdate[] =
    "UPDATE orders SET accepted_at = $1, cancelled = $2, closed_at = $3, filled_quantity = $4 "
    "WHERE id = $5";
// Stamps the unarchived orders beyond the newest $2 by placement time. Rows
// archived before keep their own time: it says when they left the lists, and
// rewriting them would make every insert cost the whole archive. The walk
// reads the partial index of unarchived orders from its newest end (the
// planner would rather sort every unarchived row).
constexpr char kOrderArchive[] =
    "UPDATE orders SET archived_at = $1 WHERE rowid IN (SELECT rowid FROM orders "
    "INDEXED BY orders_unarchived_placed_at WHERE archived_at IS NULL "
    "ORDER BY placed_at DESC LIMIT -1 OFFSET $2)";
// The same rows when the file's count says $2 of them are past the newest:
// the oldest $2 in the index's order (placement time, then id), which is
// the walk above read from its other end.
constexpr char kOrderArchiveOldest[] =
    "UPDATE orders SET archived_at = $1 WHERE rowid IN (SELECT rowid FROM orders "
    "INDEXED BY orders_unarchived_placed_at WHERE archived_at IS NULL "
    "ORDER BY placed_at, id LIMIT $2)";
// Kept by triggers in the file (every writer's changes count); a file
// without the row gets the walks.
// The file's own count of unarchived orders; a file whose counts row is
// gone counts them (COALESCE reads its second value only when needed).
constexpr char kUnarchivedOrderCount[] =
    "SELECT COALESCE((SELECT unarchived_orders FROM order_counts), (SELECT COUNT(*) FROM orders "
    "INDEXED BY orders_unarchived_placed_at WHERE archived_at IS NULL))";
constexpr char kOrderCounts[] = "SELECT unarchived_orders, closed_intents FROM order_counts";

constexpr char kIntentInsert[] =
    "INSERT INTO order_intents VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, NULL, NULL, NULL)";
constexpr char kIntentClose[] =
    "UPDATE order_intents SET closed_at = $1, outcome = $2, external_id = $3 "
    "WHERE id = $4 AND closed_at IS NULL";
constexpr char kIntentSelectOpen[] =
    "SELECT order_intents.id, order_intents.client_order_id, order_intents.symbol, "
    "order_intents.side, order_intents.quantity, order_intents.price, order_intents.manual, "
    "order_intents.created_at, exchange_identities.id, exchange_identities.type, "
    "exchange_identities.codename, exchange_identities.created_at FROM order_intents "
    "INNER JOIN exchange_identities ON "
    "order_intents.fk_exchange_identities_id_belongs_to = exchange_identities.id "
    "WHERE order_intents.closed_at IS NULL AND ($1 = '' OR "
    "order_intents.fk_exchange_identities_id_belongs_to = $1) "
    "ORDER BY order_intents.created_at, order_intents.id";
// Closed intents go with the orders they led to: the newest $1 are kept.
constexpr char kIntentTrim[] =
    "DELETE FROM order_intents WHERE rowid IN (SELECT rowid FROM order_intents "
    "INDEXED BY order_intents_closed WHERE closed_at IS NOT NULL "
    "ORDER BY created_at DESC LIMIT -1 OFFSET $1)";
// The oldest $1 closed intents: the same rows as above when $1 is how many
// are past the newest kept (ties of creation time go by rowid, the index's
// own order).
constexpr char kIntentTrimOldest[] =
    "DELETE FROM order_intents WHERE rowid IN (SELECT rowid FROM order_intents "
    "INDEXED BY order_intents_closed WHERE closed_at IS NOT NULL "
    "ORDER BY created_at, rowid LIMIT $1)";

Error ReadDecimal(const Row& r, int i, Decimal* out) {
  auto text = r.DecimalTextAt(i);
  if (!text) return text.error();
  auto d = Decimal::Parse(*text);
  if (!d) return d.error();
  *out = std::move(*d);
  return Error();
}

// Every word a side was stored as reads back; any other fails.
Error ReadSide(const Row& r, int i, exchutil::Side* out) {
  auto side = exchutil::ParseSide(r.Text(i));
  if (!side) return side.error();
  *out = *side;
  return Error();
}

Error ReadIntent(const Row& r, order::Intent* i);

Error ReadOrder(const Row& r, order::Order* o) {
  o->ID.assign(r.Text(0));
  o->ExternalID.assign(r.Text(1));
  auto symbol = asset::ScanSymbol(
      r.ColumnType(2) == Row::Type::kText ? asset::SQLKind::kText : asset::SQLKind::kBlob,
      r.Text(2));
  if (!symbol) return symbol.error();
  o->Symbol = *std::move(symbol);
  if (Error err = ReadSide(r, 3, &o->Side)) return err;
  if (Error err = ReadDecimal(r, 4, &o->Price)) return err;
  if (Error err = ReadDecimal(r, 5, &o->TotalQuantity)) return err;
  if (Error err = ReadDecimal(r, 6, &o->FilledQuantity)) return err;
  o->Cancelled = r.IsNull(7) ? std::nullopt : std::optional<bool>(r.Bool(7));
  o->Manual = r.Bool(8);
  if (Error err = ReadTime(r, 9, &o->PlacedAt)) return err;
  if (Error err = ReadOptionalTime(r, 10, &o->AcceptedAt)) return err;
  if (Error err = ReadOptionalTime(r, 11, &o->ClosedAt)) return err;
  if (Error err = ReadOptionalTime(r, 12, &o->ArchivedAt)) return err;
  o->Identity.ID.assign(r.Text(13));
  o->Identity.Type.assign(r.Text(14));
  o->Identity.Codename.assign(r.Text(15));
  return ReadTime(r, 16, &o->Identity.CreatedAt);
}

Error WhereFlag(sqlutil::SelectBuilder& b, std::string_view value, std::string_view if_true,
                std::string_view if_false) {
  auto flag = ParseBool(value);
  if (!flag) return httpserver::ErrInvalidFilterValue;
  b.Where(*flag ? if_true : if_false);
  return Error();
}

Error WhereTime(sqlutil::SelectBuilder& b, std::string_view cond, std::string_view value) {
  auto t = sqlutil::FilterTime(value);
  if (!t) return t.error();
  b.Where(cond, std::move(*t));
  return Error();
}

Error WhereDecimal(sqlutil::SelectBuilder& b, std::string_view cond, std::string_view value) {
  auto d = Decimal::Parse(value);
  if (!d) return httpserver::ErrInvalidFilterValue;
  b.Where(cond, d->String());
  return Error();
}

Error WhereText(sqlutil::SelectBuilder& b, std::string_view cond, std::string_view value) {
  if (value.empty()) return httpserver::ErrInvalidFilterValue;
  b.Where(cond, Value::Text(value));
  return Error();
}

// Decimals are stored as text: numeric comparisons go through the same cast
// as the filled-quantity index.
#define QV_FILLED "CAST(orders.filled_quantity AS NUMERIC)"

Error ApplyOrderFilter(sqlutil::SelectBuilder& b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error();
  if (key == "side_eq") {
    std::string side = configutil::CleanString(value);
    if (!side.empty() && side != exchutil::SideWord(exchutil::Side::kBuy) &&
        side != exchutil::SideWord(exchutil::Side::kSell)) {
      return httpserver::ErrInvalidFilterValue;
    }
    b.Where("orders.side = ?", std::move(side));
    return Error();
  }
  if (key == "symbol_eq") {
    auto symbol = asset::ParseSymbol(value);
    if (!symbol) return httpserver::ErrInvalidFilterValue;
    b.Where("orders.symbol = ?", symbol->String());
    return Error();
  }
  if (key == "symbol_includes") return sqlutil::WhereContains(b, "orders.symbol", value);
  if (key == "manual_eq") return WhereFlag(b, value, "orders.manual = 1", "orders.manual = 0");
  if (key == "cancelled_eq") {
    return WhereFlag(b, value, "orders.cancelled = 1",
                     "(orders.cancelled = 0 OR orders.cancelled IS NULL)");
  }
  if (key == "accepted_eq") {
    return WhereFlag(b, value, "orders.accepted_at IS NOT NULL", "orders.accepted_at IS NULL");
  }
  if (key == "closed_eq") {
    return WhereFlag(b, value, "orders.closed_at IS NOT NULL", "orders.closed_at IS NULL");
  }
  if (key == "accepted_at_ge") return WhereTime(b, "orders.accepted_at >= ?", value);
  if (key == "accepted_at_le") return WhereTime(b, "orders.accepted_at <= ?", value);
  if (key == "closed_at_ge") return WhereTime(b, "orders.closed_at >= ?", value);
  if (key == "closed_at_le") return WhereTime(b, "orders.closed_at <= ?", value);
  if (key == "filled_quantity_ge") {
    return WhereDecimal(b, QV_FILLED " >= CAST(? AS NUMERIC)", value);
  }
  if (key == "filled_quantity_gt") {
    return WhereDecimal(b, QV_FILLED " > CAST(? AS NUMERIC)", value);
  }
  if (key == "filled_quantity_le") {
    return WhereDecimal(b, QV_FILLED " <= CAST(? AS NUMERIC)", value);
  }
  if (key == "identity_id_eq") {
    if (!IsSortableID(value)) return httpserver::ErrInvalidFilterValue;
    b.Where("orders.fk_exchange_identities_id_belongs_to = ?", Value::Text(value));
    return Error();
  }
  if (key == "identity_type_eq") return WhereText(b, "exchange_identities.type = ?", value);
  if (key == "identity_type_includes") {
    return sqlutil::WhereContains(b, "exchange_identities.type", value);
  }
  if (key == "identity_codename_eq") {
    return WhereText(b, "exchange_identities.codename = ?", value);
  }
  if (key == "identity_codename_includes") {
    return sqlutil::WhereContains(b, "exchange_identities.codename", value);
  }
  return httpserver::ErrInvalidFilterKey;
}

Error ApplyOrderSort(sqlutil::SelectBuilder& b, std::string_view key, bool asc) {
  static constexpr sqlutil::SortColumn kColumns[] = {{"placed_at", "orders.placed_at"},
                                                     {"closed_at", "orders.closed_at"},
                                                     {"accepted_at", "orders.accepted_at"},
                                                     {"filled_quantity", QV_FILLED}};
  return sqlutil::ApplySort(b, kColumns, "orders.placed_at", key, asc);
}

#undef QV_FILLED

Value OptionalBool(const std::optional<bool>& b) { return b ? Value::Bool(*b) : Value(); }

}  // namespace

Result<uint64_t> Agent::CountOrders(const Context& ctx) const {
  return CountRows(ctx, "SELECT COUNT(*) FROM orders");
}

Error Agent::CreateOrder(const Context& ctx, const order::Order& o) const {
  std::string symbol = o.Symbol.String();
  std::string price = o.Price.String();
  std::string total = o.TotalQuantity.String();
  std::string filled = o.FilledQuantity.String();
  return dbutil::WrapTx(ctx, sql(), [&](dbutil::Executor& tx) -> Error {
    if (Error err = tx.Exec(
            ctx, kOrderInsert,
            {Value::TextRef(o.ID), Value::TextRef(o.Identity.ID), Value::TextRef(o.ExternalID),
             Value::TextRef(symbol), Value::TextRef(exchutil::SideWord(o.Side)),
             Value::TextRef(price), Value::TextRef(total), Value::TextRef(filled),
             OptionalBool(o.Cancelled), Value::Bool(o.Manual), Value::Time(o.PlacedAt),
             Value::OptionalTime(o.AcceptedAt), Value::OptionalTime(o.ClosedAt),
             Value::OptionalTime(o.ArchivedAt)})) {
      // The fetches skip archived rows; the key does not.
      if (dbutil::IsUniqueViolation(err, {"orders.external_id"})) return order::ErrRecordExists;
      return err;
    }
    uint64_t keep = opts().MaxUnarchivedOrders;
    if (keep == 0 || keep > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error();
    }
    const int64_t limit = static_cast<int64_t>(keep);
    std::optional<std::pair<int64_t, int64_t>> counts;
    Error read = tx.QueryRow(ctx, kOrderCounts, {}, [&](const Row& r) -> Error {
      counts.emplace(r.Int64(0), r.Int64(1));
      return Error();
    });
    if (read && !read.Is(errutil::ErrNoRows)) return read;
    if (!counts) {
      if (Error err = tx.Exec(ctx, kOrderArchive, {Value::Time(Now()), limit})) return err;
      return tx.Exec(ctx, kIntentTrim, {limit});
    }
    // Past the limit only by the orders placed since the last insert (or
    // archived back by hand): usually one row to stamp, none to skip.
    if (counts->first > limit) {
      if (Error err =
              tx.Exec(ctx, kOrderArchiveOldest, {Value::Time(Now()), counts->first - limit})) {
        return err;
      }
    }
    if (counts->second > limit) {
      return tx.Exec(ctx, kIntentTrimOldest, {counts->second - limit});
    }
    return Error();
  });
}

Result<order::OrderPage> Agent::FetchManyOrders(const Context& ctx,
                                                const httpserver::Query& q) const {
  // Sorted by placement time (the default), the page is read along the
  // partial index of unarchived orders, which holds the whole order
  // (placed_at, then id). Left to itself the planner reads every unarchived
  // row through the archiving-time index and sorts them all, for each page.
  bool by_placement = q.SortKeys.empty() || q.SortKeys.front().Key == "placed_at";
  // Newest first on that index alone: pages past the first start from the
  // key of their first row, found in the index, instead of skipping rows.
  bool seekable =
      q.SortKeys.empty() ||
      (q.SortKeys.size() == 1 && q.SortKeys.front().Key == "placed_at" && !q.SortKeys.front().Asc);
  // Every order has its one identity: the join is needed only for the
  // filters on identity columns.
  bool identity_filter = std::any_of(q.Filters.begin(), q.Filters.end(), [](const auto& f) {
    return f.first.starts_with("identity_type") || f.first.starts_with("identity_codename");
  });
  auto build = [&](std::string_view columns, bool join) -> Result<sqlutil::SelectBuilder> {
    auto b = sqlutil::Select(q, ApplyOrderFilter, ApplyOrderSort);
    if (!b) return Fail(b.error());
    b->Column(columns).From(by_placement ? "orders INDEXED BY orders_unarchived_placed_at"
                                         : "orders");
    if (join) b->Join(kOrderJoin);
    b->Where("orders.archived_at IS NULL").OrderBy("orders.id DESC");
    return b;
  };
  auto b = build(kOrderColumns, true);
  if (!b) return Fail(b.error());
  if (!identity_filter) b->CountWithoutJoins();
  // Without filters the count reads the covering index; with them the
  // planner picks (a filter's own index may be smaller).
  bool filtered = std::any_of(q.Filters.begin(), q.Filters.end(),
                              [](const auto& f) { return !f.first.empty(); });
  b->CountFrom(filtered ? "orders" : "orders INDEXED BY orders_unarchived_placed_at");
  // Unfiltered, the page's rows are the unarchived orders, which the file
  // counts itself: counting them again after every commit of the writer (a
  // running engine commits all the time) cost most of a page's time.
  if (!filtered) b->CountBy(kUnarchivedOrderCount);
  std::optional<dbutil::Seek> seek;
  if (seekable) {
    auto key = build("orders.placed_at, orders.id", identity_filter);
    if (!key) return Fail(key.error());
    seek = dbutil::Seek{*std::move(key), "(orders.placed_at, orders.id) <= (?, ?)"};
  }

  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  order::OrderPage out;
  auto pages = dbutil::FetchPage(
      ctx, *reader->exec, *b,
      [&](const Row& r) -> Error { return ReadOrder(r, &out.orders.emplace_back()); },
      seek ? &*seek : nullptr);
  if (!pages) return Fail(pages.error());
  out.page_count = *pages;
  return out;
}

Result<order::Order> Agent::FetchOrderByExternalID(const Context& ctx, std::string_view identity_id,
                                                   std::string_view external_id) const {
  // Outside a transaction on a read connection: order events look their
  // record up while placements hold the writer.
  auto reader = internal::ReaderFor(ctx, sql());
  if (!reader) return Fail(reader.error());
  order::Order out;
  Error err = reader->exec->QueryRow(ctx, kOrderFetchByExternalID,
                                     {Value::TextRef(identity_id), Value::TextRef(external_id)},
                                     [&](const Row& r) { return ReadOrder(r, &out); });
  if (err) return Fail(err);
  return out;
}

Result<order::Order> Agent::FetchOrderByID(const Context& ctx, std::string_view id) const {
  order::Order out;
  Error err = sql().QueryRow(ctx, kOrderFetchByID, {Value::TextRef(id)},
                             [&](const Row& r) { return ReadOrder(r, &out); });
  if (err) return Fail(err);
  return out;
}

Error Agent::UpdateOrder(const Context& ctx, const order::Order& o) const {
  std::string filled = o.FilledQuantity.String();
  return sql().Exec(
      ctx, kOrderUpdate,
      {Value::OptionalTime(o.AcceptedAt), OptionalBool(o.Cancelled),
       Value::OptionalTime(o.ClosedAt), Value::TextRef(filled), Value::TextRef(o.ID)});
}

namespace {

Error ReadIntent(const Row& r, order::Intent* i) {
  i->ID.assign(r.Text(0));
  i->client_order_id.assign(r.Text(1));
  auto symbol = asset::ParseSymbol(r.Text(2));
  if (!symbol) return symbol.error();
  i->Symbol = *std::move(symbol);
  if (Error err = ReadSide(r, 3, &i->Side)) return err;
  if (Error err = ReadDecimal(r, 4, &i->Quantity)) return err;
  if (Error err = ReadDecimal(r, 5, &i->Price)) return err;
  i->Manual = r.Bool(6);
  if (Error err = ReadTime(r, 7, &i->CreatedAt)) return err;
  i->Identity.ID.assign(r.Text(8));
  i->Identity.Type.assign(r.Text(9));
  i->Identity.Codename.assign(r.Text(10));
  return ReadTime(r, 11, &i->Identity.CreatedAt);
}

}  // namespace

Error Agent::CreateIntent(const Context& ctx, const order::Intent& i) const {
  std::string symbol = i.Symbol.String();
  std::string quantity = i.Quantity.String();
  std::string price = i.Price.String();
  auto insert = [&](dbutil::Executor& exec) {
    return exec.Exec(ctx, kIntentInsert,
                     {Value::TextRef(i.ID), Value::TextRef(i.Identity.ID),
                      Value::TextRef(i.client_order_id), Value::TextRef(symbol),
                      Value::TextRef(exchutil::SideWord(i.Side)), Value::TextRef(quantity),
                      Value::TextRef(price), Value::Bool(i.Manual), Value::Time(i.CreatedAt)});
  };
  // Placements in flight at once share the commit of their intents; each
  // returns once its own is stored.
  if (dbutil::Database* db = sql().AsDatabase()) return db->Write(ctx, insert);
  return insert(sql());
}

Error Agent::CloseIntent(const Context& ctx, std::string_view id, std::string_view outcome,
                         std::string_view external_id) const {
  return sql().Exec(
      ctx, kIntentClose,
      {Value::Time(Now()), Value::TextRef(outcome),
       external_id.empty() ? Value() : Value::TextRef(external_id), Value::TextRef(id)});
}

Result<std::vector<order::Intent>> Agent::FetchOpenIntents(const Context& ctx,
                                                           std::string_view identity_id) const {
  std::vector<order::Intent> out;
  Error err = sql().Query(ctx, kIntentSelectOpen, {Value::TextRef(identity_id)},
                          [&](const Row& r) { return ReadIntent(r, &out.emplace_back()); });
  if (err) return Fail(err);
  return out;
}

Result<order::Order> Agent::FetchIntentRecord(const Context& ctx, const order::Intent& i,
                                              Duration after) const {
  std::string symbol = i.Symbol.String();
  order::Order out;
  Error err = sql().QueryRow(ctx, kOrderFetchOfIntent,
                             {Value::TextRef(i.Identity.ID), Value::TextRef(symbol),
                              Value::TextRef(exchutil::SideWord(i.Side)), Value::Time(i.CreatedAt),
                              Value::Time(i.CreatedAt.Add(after))},
                             [&](const Row& r) { return ReadOrder(r, &out); });
  if (err) return Fail(err);
  return out;
}

namespace {

// What ends the placement probe's transaction without a commit.
const Error kProbeRolledBack = NewError("placement probe rolled back");

// Writes an intent and an order as a placement would, with the tables'
// triggers, and rolls them back: a fault of those tables shows before an
// order is sent. The rows name no identity that exists: the foreign keys
// are checked only at a commit that never comes.
Error ProbePlacement(const Context& ctx, dbutil::Executor& sql) {
  Error err = dbutil::WrapTx(ctx, sql, [&](dbutil::Executor& tx) -> Error {
    if (Error err = tx.Exec(ctx, "PRAGMA defer_foreign_keys = ON")) return err;
    const Value now = Value::Time(Now());
    const Value probe = Value::TextRef("write-probe");
    const Value zero = Value::TextRef("0");
    if (Error err =
            tx.Exec(ctx, kIntentInsert,
                    {probe, probe, probe, probe, probe, zero, zero, Value::Bool(false), now})) {
      return err;
    }
    if (Error err = tx.Exec(ctx, kOrderInsert,
                            {probe, probe, probe, probe, probe, zero, zero, zero, Value(),
                             Value::Bool(false), now, Value(), Value(), Value()})) {
      return err;
    }
    return kProbeRolledBack;
  });
  return err.Is(kProbeRolledBack) ? Error() : err;
}

}  // namespace

Error Agent::ProbeWrite(const Context& ctx) const {
  // A commit of its own: a full disk shows when pages are written.
  Error err = dbutil::WrapTx(ctx, sql(), [&](dbutil::Executor& tx) -> Error {
    if (Error err = tx.Exec(ctx, "INSERT INTO write_probes VALUES (1, zeroblob(65536))")) {
      return err;
    }
    return tx.Exec(ctx, "DELETE FROM write_probes");
  });
  if (err) return err;
  return ProbePlacement(ctx, sql());
}

}  // namespace qv::systemdb
