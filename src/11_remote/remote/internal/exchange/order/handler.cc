#include "11_remote/remote/internal/exchange/order/handler.h"

#include <nlohmann/json.hpp>
#include <string>

#include "01_vocab/base/decimal_json.h"
#include "02_util/configutil/core.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/query.h"
#include "05_http/httpserver/respond.h"

namespace qv::remote::orders {

const Error ErrActiveExchangeChanged = errutil::NewStatus(409, "active exchange changed");

namespace {

using httpserver::RespondError;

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
  if (!symbol->empty()) {
    auto s = asset::ParseSymbol(*symbol);
    if (!s) return Fail(httpserver::ErrInvalidJSONBody);
    o.Symbol = std::move(*s);
  }
  auto side = text("side");
  if (!side) return Fail(side.error());
  auto parsed = exchutil::ParseSide(*side);
  if (!parsed || parsed->empty()) return Fail(httpserver::ErrInvalidJSONBody);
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
  out.reserve(64 + page.Orders.size() * 512);
  out += R"({"orders":[)";
  for (size_t i = 0; i < page.Orders.size(); ++i) {
    if (i > 0) out += ',';
    order::AppendJSON(out, page.Orders[i]);
  }
  out += R"(],"page_count":)";
  out += std::to_string(page.PageCount);
  out += '}';
  return out;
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
  if (!again || again->ID != config->ID || again->Identity.ID != config->Identity.ID) {
    return RespondError(w, ErrActiveExchangeChanged, log_);
  }
  const exchutil::Identity identity = config->Identity;

  auto opts = ReadBody(r);
  if (!opts) return RespondError(w, opts.error(), log_);
  Time placed_at = Now();
  auto placed = exchange->PlaceOrder(r.ctx, *opts);
  if (!placed && order::CannotRecord(placed.error())) {
    // Why orders cannot be recorded is for the operator to see (the store
    // is what failed, so the logs may not have it): not hidden as other
    // 5xx replies are.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["message"] = placed.error().As<errutil::StatusError>()->Text();
    return httpserver::Respond(w, j, 503, log_);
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
  httpserver::Respond(w, nlohmann::ordered_json{{"count", *n}}, 200, log_);
}

void Handler::FetchUnknown(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto open = db_->FetchOpenIntents(r.ctx, "");
  if (!open) return RespondError(w, open.error(), log_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const order::Intent& i : *open) {
    nlohmann::ordered_json j;
    j["id"] = i.ID;
    exchutil::to_json(j["identity"], i.Identity);
    j["client_order_id"] = i.ClientOrderID;
    j["symbol"] = i.Symbol.String();
    j["side"] = i.Side;
    j["quantity"] = i.Quantity.String();
    j["price"] = i.Price.String();
    j["manual"] = i.Manual;
    j["created_at"] = i.CreatedAt.UTC().FormatRFC3339();
    j["status"] = "outcome unknown";
    list.push_back(std::move(j));
  }
  httpserver::Respond(w, nlohmann::ordered_json{{"intents", std::move(list)}}, 200, log_);
}

void Handler::BindUpdate(std::shared_ptr<wsserver::Topic> topic) {
  analyst_->OnUpdate([topic](const Context& ctx, const order::Order& o) {
    nlohmann::ordered_json j;
    order::to_json(j, o);
    topic->Publish(ctx, j);
  });
}

}  // namespace qv::remote::orders
