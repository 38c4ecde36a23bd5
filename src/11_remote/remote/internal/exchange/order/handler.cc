/*
 * Serves the order requests: each handler reads its input, calls the store or the active exchange,
 * and on the first failure replies through an error response and returns. Placing goes to the
 * exchange first; the store is then only read, to answer with the record that the placement left
 * behind. Placements whose outcome is unknown stay as open intents, which one method lists and two
 * others resolve, both going through the same lookup that refuses an intent still in flight. Order
 * updates take a separate path, from the analyst's callback to a websocket topic, in the same JSON
 * form as the replies.
 */
#include "11_remote/remote/internal/exchange/order/handler.h"

#include <nlohmann/json.hpp>
#include <string>

#include "01_vocab/base/decimal_json.h"
#include "01_vocab/base/ids.h"
#include "02_util/configutil/core.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"

namespace qv::remote::orders {

const Error ErrActiveExchangeChanged = errutil::NewStatus(409, "active exchange changed");
const Error ErrPlacementInFlight = errutil::NewStatus(409, "placement still in flight");

namespace {

using httpserver::RespondError;

// Turns the body into placement options. Absent and null fields become an empty text or a zero
// decimal here, so a body without a price passes with price 0 and is left for PlaceOrder to judge.
// A field of the wrong type or form gives the one error ErrInvalidJSONBody, without saying which
// field it was.
Result<exchutil::PlaceOrderOptions> ReadBody(const httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(httpserver::ErrInvalidJSONBody);
  exchutil::PlaceOrderOptions o;
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(httpserver::ErrInvalidJSONBody);
    return it->get<std::string>();
  };
  auto decimal = [&](const char* key) -> Result<Decimal> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return Decimal();
    auto d = DecimalFromJSON(*it);
    if (!d) return Fail(httpserver::ErrInvalidJSONBody);
    return d;
  };
  auto symbol = text("symbol");
  if (!symbol) return Fail(symbol.error());
  // Only a non-empty symbol is parsed; without one the options keep their default Symbol.
  if (!symbol->empty()) {
    auto s = asset::ParseSymbol(*symbol);
    if (!s) return Fail(httpserver::ErrInvalidJSONBody);
    o.Symbol = std::move(*s);
  }
  auto side = text("side");
  if (!side) return Fail(side.error());
  auto parsed = exchutil::ParseSide(*side);
  // A missing side arrives as an empty text and must not pass: it is refused whether ParseSide
  // fails on it or yields kNone.
  if (!parsed || *parsed == exchutil::Side::kNone) return Fail(httpserver::ErrInvalidJSONBody);
  o.Side = std::move(*parsed);
  auto quantity = decimal("quantity");
  if (!quantity) return Fail(quantity.error());
  o.Quantity = std::move(*quantity);
  auto price = decimal("price");
  if (!price) return Fail(price.error());
  o.Price = std::move(*price);
  o.Manual = true;
  return o;
}

// The text that the page's JSON tree (remote::PageJSON) dumps to, written straight:
// {"orders":[...],"page_count":N}.
std::string OrderListText(const order::OrderPage& page) {
  std::string out;
  // About 400 bytes per order: one allocation for a usual page.
  out.reserve(64 + page.orders.size() * 512);
  out += R"({"orders":[)";
  for (size_t i = 0; i < page.orders.size(); ++i) {
    // The comma goes before each element but the first, so an empty page still gives a valid
    // "orders":[].
    if (i > 0) out += ',';
    order::AppendJSON(out, page.orders[i]);
  }
  out += R"(],"page_count":)";
  out += std::to_string(page.page_count);
  out += '}';
  return out;
}

// The open intent {id}, settled enough for a person to resolve: 404 when
// none is open under the id, 409 while it is in flight.
Result<order::Intent> OpenIntent(order::DB& db, const httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return Fail(id.error());
  auto open = db.FetchOpenIntents(r.ctx, "");
  if (!open) return Fail(open.error());
  for (order::Intent& i : *open) {
    // The id is matched before the in-flight test, so another placement still in flight does not
    // block resolving this one.
    if (i.ID != *id) continue;
    if (order::InFlight(i, Now())) return Fail(ErrPlacementInFlight);
    // The intent is a reference into the local list, which ends with this call, so it can be moved
    // out; without the explicit move it would be copied.
    return std::move(i);
  }
  return Fail(errutil::ErrNotFound);
}

// Stricter than ReadBody: the field must be present and a string. Emptiness is tested after
// cleaning, so a value that cleaning reduces to nothing is refused too, while " ex-found " is
// taken as "ex-found".
Result<std::string> ReadExchangeOrderID(const httpserver::Request& r) {
  auto j = httpserver::ParseFirstJSON(r.body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(httpserver::ErrInvalidJSONBody);
  auto it = j->find("exchange_order_id");
  if (it == j->end() || !it->is_string()) return Fail(httpserver::ErrInvalidJSONBody);
  std::string id = configutil::CleanString(it->get<std::string>());
  if (id.empty()) return Fail(httpserver::ErrInvalidJSONBody);
  return id;
}

}  // namespace

Handler::Handler(logutil::Logger log, std::shared_ptr<order::DB> db,
                 std::shared_ptr<order::Analyst> analyst,
                 std::shared_ptr<exchange::Activer> exchanges)
    : log_(std::move(log)),
      db_(std::move(db)),
      analyst_(std::move(analyst)),
      exchanges_(std::move(exchanges)) {}

void Handler::Create(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The exchange and the identity it records with, taken together: a
  // configuration read on either side of the exchange that is the same
  // one makes the pair.
  auto config = exchanges_->ActiveConfig();
  auto exchange = exchanges_->Active();
  if (!config || !exchange) return RespondError(w, configutil::ErrNoActiveConfig, log_);
  auto again = exchanges_->ActiveConfig();
  // The identity is compared as well as the configuration's id, because a configuration could keep
  // its id and yet record under another identity.
  if (!again || again->ID != config->ID || again->Identity.ID != config->Identity.ID) {
    return RespondError(w, ErrActiveExchangeChanged, log_);
  }
  const exchutil::Identity identity = config->Identity;

  // Read only after the exchange is known, so without an active one the reply is the same whatever
  // the body holds.
  auto opts = ReadBody(r);
  if (!opts) return RespondError(w, opts.error(), log_);
  Time placed_at = Now();
  auto placed = exchange->PlaceOrder(r.ctx, *opts);
  // Must come before the general error branch below, which would answer first and hide the cause.
  // The dereference inside relies on CannotRecord accepting only errors that carry a StatusError.
  if (!placed && order::CannotRecord(placed.error())) {
    // Why orders cannot be recorded is for the operator to see (the store
    // is what failed, so the logs may not have it): not hidden as other
    // 5xx replies are.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["message"] = placed.error().As<errutil::StatusError>()->Text();
    return httpserver::Respond(w, j, order::kCannotRecordCode, log_);
  }
  if (!placed) return RespondError(w, placed.error(), log_);

  // Placed: from here on the answer is the order.
  auto recorded = db_->FetchOrderByExternalID(r.ctx, identity.ID, placed->ID);
  if (recorded) {
    nlohmann::ordered_json j;
    order::to_json(j, *recorded);
    return httpserver::Respond(w, j, 201, log_, {httpserver::LocationHeader(recorded->ID)});
  }
  log_.Warn(recorded.error(), "cannot read the record of a placed order",
            {{"external_id", placed->ID}});
  order::Order o;
  o.Identity = identity;
  o.ExternalID = placed->ID;
  o.Symbol = opts->Symbol;
  o.Side = opts->Side;
  // A zero price from the exchange counts as not reported: with a request at 100 and a reported 0,
  // the answer says 100. The quantities are optional values instead, so a reported zero there is
  // kept.
  o.Price = placed->Price.IsZero() ? opts->Price : placed->Price;
  o.TotalQuantity = placed->TotalQuantity.value_or(opts->Quantity);
  o.FilledQuantity = placed->FilledQuantity.value_or(Decimal());
  o.Manual = true;
  o.PlacedAt = placed_at;
  nlohmann::ordered_json j;
  order::to_json(j, o);
  httpserver::Respond(w, j, 201, log_, {httpserver::LocationHeader("")});
}

void Handler::FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto id = httpserver::ExtractTargetID(r);
  if (!id) return RespondError(w, id.error(), log_);
  auto o = db_->FetchOrderByID(r.ctx, *id);
  if (!o) return RespondError(w, o.error(), log_);
  nlohmann::ordered_json j;
  order::to_json(j, *o);
  httpserver::Respond(w, j, 200, log_);
}

void Handler::FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto q = httpserver::ParseQuery(r);
  if (!q) return RespondError(w, q.error(), log_);
  auto page = db_->FetchManyOrders(r.ctx, *q);
  if (!page) return RespondError(w, page.error(), log_);
  httpserver::RespondJSONText(w, OrderListText(*page));
}

void Handler::Count(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto n = db_->CountOrders(r.ctx);
  if (!n) return RespondError(w, n.error(), log_);
  // The nested braces make an object, {"count":N}, because the inner pair starts with a string.
  httpserver::Respond(w, nlohmann::ordered_json{{"count", *n}}, 200, log_);
}

void Handler::FetchUnknown(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // One clock reading serves the whole list, so all rows are judged in flight or not at the same
  // instant.
  const Time now = Now();
  auto open = db_->FetchOpenIntents(r.ctx, "");
  if (!open) return RespondError(w, open.error(), log_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const order::Intent& i : *open) {
    nlohmann::ordered_json j;
    // ordered_json keeps insertion order, so the order of these assignments is the order of fields
    // in the reply.
    j["id"] = i.ID;
    exchutil::to_json(j["identity"], i.Identity);
    j["client_order_id"] = i.client_order_id;
    j["symbol"] = i.Symbol.String();
    j["side"] = exchutil::SideWord(i.Side);
    j["quantity"] = i.Quantity.String();
    j["price"] = i.Price.String();
    j["manual"] = i.Manual;
    j["created_at"] = i.CreatedAt.UTC().FormatRFC3339();
    // The same test as in OpenIntent, so a row shown as in flight is one that a resolution at that
    // moment would answer with 409.
    j["status"] = order::InFlight(i, now) ? "in flight" : "outcome unknown";
    list.push_back(std::move(j));
  }
  httpserver::Respond(w, nlohmann::ordered_json{{"intents", std::move(list)}}, 200, log_);
}

void Handler::DismissUnknown(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto i = OpenIntent(*db_, r);
  if (!i) return RespondError(w, i.error(), log_);
  // Closing takes the intent off the open list, so dismissing it a second time ends in 404.
  if (Error err = db_->CloseIntent(r.ctx, i->ID, order::kIntentNotPlaced, "")) {
    return RespondError(w, err, log_);
  }
  log_.Info("placement dismissed as never placed",
            {{"intent_id", i->ID}, {"client_order_id", i->client_order_id}});
  w.WriteHeader(204);
}

void Handler::RecordUnknown(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto external_id = ReadExchangeOrderID(r);
  if (!external_id) return RespondError(w, external_id.error(), log_);
  auto i = OpenIntent(*db_, r);
  if (!i) return RespondError(w, i.error(), log_);

  // The record and the intent's close together; an order already recorded
  // under that id is the intent's.
  order::Order record{
      .ID = NewSortableID(),
      .Identity = i->Identity,
      .ExternalID = *external_id,
      .Symbol = i->Symbol,
      .Side = i->Side,
      .Price = i->Price,
      .TotalQuantity = i->Quantity,
      .FilledQuantity = Decimal(),
      .Cancelled = std::nullopt,
      .Manual = i->Manual,
      .PlacedAt = i->CreatedAt,
      .AcceptedAt = std::nullopt,
      .ClosedAt = std::nullopt,
      .ArchivedAt = std::nullopt,
  };
  // Wrapped in a lambda so that each failing step leaves before Commit and all of them share one
  // error reply. It changes the outer record by reference, which the log and the reply use
  // afterwards.
  Error err = [&]() -> Error {
    auto tx = db_->BeginTx(r.ctx);
    if (!tx) return tx.error();
    // Keyed by the intent's own identity, so a placement can be resolved after another exchange
    // has become active.
    auto existing = (*tx)->FetchOrderByExternalID(r.ctx, i->Identity.ID, *external_id);
    if (existing) {
      // The stored order replaces the one built from the intent, so the reply and its Location
      // carry the id that really exists. Only ErrNoRows leads on to creating; another read error
      // ends the attempt.
      record = std::move(*existing);
    } else if (!existing.error().Is(errutil::ErrNoRows)) {
      return existing.error();
    } else if (Error e = (*tx)->CreateOrder(r.ctx, record)) {
      return e;
    }
    if (Error e = (*tx)->CloseIntent(r.ctx, i->ID, order::kIntentPlaced, *external_id)) return e;
    return (*tx)->Commit();
  }();
  if (err) return RespondError(w, err, log_);
  log_.Info("placement recorded by hand",
            {{"intent_id", i->ID}, {"exchange_id", *external_id}, {"order_id", record.ID}});
  nlohmann::ordered_json j;
  order::to_json(j, record);
  httpserver::Respond(w, j, 201, log_, {httpserver::LocationHeader(record.ID)});
}

void Handler::BindUpdate(std::shared_ptr<wsserver::Topic> topic) {
  // The callback holds its own share of the topic and does not capture the handler, so it depends
  // on the topic's lifetime alone.
  analyst_->OnUpdate([topic](const Context& ctx, const order::Order& o) {
    nlohmann::ordered_json j;
    order::to_json(j, o);
    topic->Publish(ctx, j);
  });
}

}  // namespace qv::remote::orders
