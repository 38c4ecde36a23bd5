// Account and order operations, and the position poll.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/mathutil/mathutil.h"
#include "03_log/logutil/recover.h"
#include "05_http/httpclient/backoff.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/coinbase/decode.h"
#include "10_exchange/live/coinbase/exchange.h"

namespace qv::coinbase {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;

namespace {

const Error ErrAccountInfoUnavailable =
    exchutil::NewHTTPError(kType, "account information is not available", 424);
const Error ErrPriceTooLow = errutil::NewStatus(400, "price is too low");
const Error ErrQuantityTooLow = errutil::NewStatus(400, "quantity is too low");
const Error ErrQuantityTooHigh = errutil::NewStatus(400, "quantity is too high");
const Error ErrNoOrderID = errutil::NewStatus(400, "order id was not returned");
const Error ErrInvalidOrderID = errutil::NewStatus(400, "invalid order id");

constexpr std::string_view kPageLimitAccounts = "250";
constexpr std::string_view kPageLimitOrders = "1000";
// A lookup by client order id lists from this long before the placement
// (our clock and Coinbase's may differ), and reads this many pages at most.
constexpr Duration kLookupMargin = 5 * kMinute;
// Every listing reads this many pages at most (20,000 open orders of one
// product, 5,000 accounts): a service that answers with cursors without end
// gets an error, not requests until the deadline.
constexpr int kMaxPages = 20;
// Coinbase allows 30 private requests a second; the pages of one listing
// come at most ten a second, leaving the rest to orders and polls.
constexpr Duration kPagePace = 100 * kMillisecond;

// How long one poll of the positions may take, retries included.
constexpr Duration kPositionsDeadline = 30 * kSecond;

// Counts and paces the pages of one listing.
class PageBound {
 public:
  explicit PageBound(std::string_view what) : what_(what) {}
  // Before each page: waits out the pace after the first; an error when the
  // context ended or the listing read kMaxPages pages already.
  Error Next(const Context& ctx) {
    if (pages_ == kMaxPages) {
      return exchutil::NewHTTPError(
          kType, fmt::format("the {} listing runs past {} pages", what_, kMaxPages), 502);
    }
    if (pages_ > 0 ? !ctx.SleepFor(kPagePace) : ctx.Done()) return ctx.Err();
    ++pages_;
    return Error();
  }

 private:
  std::string_view what_;
  int pages_ = 0;
};

// A member object, or null when missing, null or not an object.
const Json* Object(const Json& j, std::string_view key) {
  const Json* m = j.is_object() ? jf::Member(j, key) : nullptr;
  return m != nullptr && m->is_object() ? m : nullptr;
}

std::string Text(const Json& j, std::string_view key) {
  const Json* m = j.is_object() ? jf::Member(j, key) : nullptr;
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

Result<Page> ReadPage(const Json& j, std::string_view list_key) {
  static const Json kEmpty = Json::array();
  if (!j.is_object()) return Fail(jf::Invalid("reply"));
  Page page;
  page.list = jf::Member(j, list_key);
  if (page.list == nullptr) page.list = &kEmpty;
  if (!page.list->is_array()) return Fail(jf::Invalid(list_key));
  bool has_next = false;
  std::string cursor;
  if (Error err = jf::ReadBool(j, "has_next", &has_next)) return Fail(err);
  if (Error err = jf::ReadString(j, "cursor", &cursor)) return Fail(err);
  if (has_next) page.next = std::move(cursor);
  return page;
}

namespace {

// The client order id of one placement. Coinbase requires one on every
// create and refuses a repeat of it, so each placement draws a fresh one.
std::string NewClientOrderID() { return NewSortableID(); }

// Coinbase's word of a side.
Result<std::string> CoinbaseSide(exchutil::Side side) {
  if (side == exchutil::Side::kBuy) return std::string("BUY");
  if (side == exchutil::Side::kSell) return std::string("SELL");
  return Fail(exchutil::ErrInvalidSide);
}

}  // namespace

Result<std::optional<exchutil::Order>> ReadOpenOrder(const Json& o, std::string_view product_id) {
  if (!o.is_object()) return Fail(jf::Invalid("orders"));
  bool pending_cancel = false;
  if (Error err = jf::ReadBool(o, "pending_cancel", &pending_cancel)) return Fail(err);
  if (Text(o, "time_in_force") != "GOOD_UNTIL_CANCELLED" || pending_cancel) {
    return std::optional<exchutil::Order>();
  }
  // Another product's order must never pass for one of this symbol.
  if (std::string product = Text(o, "product_id"); !product.empty() && product != product_id) {
    return std::optional<exchutil::Order>();
  }
  const std::string side = Text(o, "side");
  exchutil::Order order;
  if (side == "BUY") {
    order.Side = exchutil::Side::kBuy;
  } else if (side == "SELL") {
    order.Side = exchutil::Side::kSell;
  } else {
    return Fail(exchutil::ErrInvalidSide);
  }
  order.ID = Text(o, "order_id");
  // An open order without its id could never be cancelled.
  if (order.ID.empty()) return Fail(jf::Invalid("order_id"));
  Decimal total, filled;
  if (const Json* cfg = Object(o, "order_configuration")) {
    if (const Json* gtc = Object(*cfg, "limit_limit_gtc")) {
      if (Error err = jf::ReadDecimal(*gtc, "base_size", &total)) return Fail(err);
      if (Error err = jf::ReadDecimal(*gtc, "limit_price", &order.Price)) return Fail(err);
    }
  }
  if (Error err = jf::ReadDecimal(o, "filled_size", &filled)) return Fail(err);
  order.TotalQuantity = total;
  order.FilledQuantity = filled;
  return std::optional<exchutil::Order>(std::move(order));
}

Result<exchutil::Order> ReadCreatedOrder(const Json& j, const exchutil::Side& side,
                                         bool* undecodable) {
  *undecodable = false;
  auto unreadable = [&](Error err) {
    *undecodable = true;
    return Fail(std::move(err));
  };
  if (!j.is_object()) return unreadable(jf::Invalid(j.is_discarded() ? "JSON" : "reply"));
  bool success = false;
  if (Error err = jf::ReadBool(j, "success", &success)) return unreadable(err);
  if (!success) {
    static const Json kNone = Json::object();
    const Json* er = Object(j, "error_response");
    const Json& e = er ? *er : kNone;
    std::string reason = Text(e, "new_order_failure_reason");
    if (reason.empty()) reason = Text(e, "preview_failure_reason");
    if (reason.empty()) reason = Text(e, "error");
    if (reason.empty()) reason = Text(j, "failure_reason");
    std::string message = "order placement failed: " + reason;
    if (std::string details = Text(e, "error_details"); !details.empty()) {
      message += " (" + details + ")";
    } else if (std::string text = Text(e, "message"); !text.empty()) {
      message += " (" + text + ")";
    }
    return Fail(errutil::NewStatus(400, std::move(message)));
  }

  exchutil::Order order;
  // Today's replies carry the id in "success_response"; older ones at the
  // top level. An order without an id could never be tracked.
  if (const Json* ok = Object(j, "success_response")) order.ID = Text(*ok, "order_id");
  if (order.ID.empty()) order.ID = Text(j, "order_id");
  if (order.ID.empty()) return Fail(ErrNoOrderID);
  order.Side = side;
  Decimal total;
  if (const Json* cfg = Object(j, "order_configuration")) {
    if (const Json* gtc = Object(*cfg, "limit_limit_gtc")) {
      Error err = jf::ReadDecimal(*gtc, "base_size", &total);
      if (!err) err = jf::ReadDecimal(*gtc, "limit_price", &order.Price);
      if (err) return unreadable(err);
    }
  }
  order.TotalQuantity = total;
  return order;
}

Result<exchutil::AccountInfo> Exchange::AccountInfo(const Context&) {
  return Fail(ErrAccountInfoUnavailable);
}

Result<exchutil::Positions> Exchange::Positions(const Context& ctx) {
  exchutil::Positions out;
  httpserver::Values params{{"limit", {std::string(kPageLimitAccounts)}}};
  for (PageBound bound("account");;) {
    if (Error err = bound.Next(ctx)) return Fail(err);
    Result<Json> j = GetJSON(ctx, "/accounts", &params, "account");
    if (!j) return Fail(j.error());
    Result<Page> page = ReadPage(*j, "accounts");
    if (!page) return Fail(Undecodable("account", page.error()));
    for (const Json& a : *page->list) {
      if (!a.is_object()) return Fail(Undecodable("account", jf::Invalid("accounts")));
      bool active = false;
      bool ready = false;
      std::string currency;
      Decimal value;
      const Json* balance = Object(a, "available_balance");
      Error err = jf::ReadBool(a, "active", &active);
      if (!err) err = jf::ReadBool(a, "ready", &ready);
      if (!err) err = jf::ReadString(a, "currency", &currency);
      if (!err && balance) err = jf::ReadDecimal(*balance, "value", &value);
      if (err) return Fail(Undecodable("account", err));
      if (!active || !ready) continue;
      out.insert_or_assign(currency, exchutil::Position{.Quantity = value});
    }
    if (page->next.empty()) break;
    params["cursor"] = {page->next};
  }
  return out;
}

Result<std::vector<exchutil::Order>> Exchange::Orders(const Context& ctx,
                                                      const exchutil::OrderOptions& opts) {
  if (opts.Status != exchutil::OrderStatus::kOpen) return Fail(exchutil::ErrInvalidOrderStatus);
  Result<std::string> id = products_->FindProductID(opts.Symbol);
  if (!id) return Fail(id.error());
  // Today's names are lists; the single "product_id" and "order_type" are
  // deprecated, and a name the service ignores would list every product.
  httpserver::Values params{{"limit", {std::string(kPageLimitOrders)}},
                            {"order_status", {"OPEN"}},
                            {"order_types", {"LIMIT"}},
                            {"product_ids", {*id}},
                            {"product_type", {"SPOT"}}};
  if (opts.Side != exchutil::Side::kNone) {
    Result<std::string> side = CoinbaseSide(opts.Side);
    if (!side) return Fail(side.error());
    params["order_side"] = {*side};
  }

  std::vector<exchutil::Order> out;
  for (PageBound bound("open order");;) {
    if (Error err = bound.Next(ctx)) return Fail(err);
    Result<Json> j = GetJSON(ctx, "/orders/historical/batch", &params, "open orders");
    if (!j) return Fail(j.error());
    Result<Page> page = ReadPage(*j, "orders");
    if (!page) return Fail(Undecodable("open orders", page.error()));
    for (const Json& o : *page->list) {
      Result<std::optional<exchutil::Order>> order = ReadOpenOrder(o, *id);
      if (!order && order.error() == exchutil::ErrInvalidSide) {
        logutil::CriticalSkipFrames(
            Errorf("unexpected order side {}", Text(o, "side").substr(0, 32)), 2, log_)
            .Msg("invalid open order side");
        return Fail(exchutil::ErrInvalidSide);
      }
      if (!order) return Fail(Undecodable("open orders", order.error()));
      if (*order) out.push_back(std::move(**order));
    }
    if (page->next.empty()) break;
    params["cursor"] = {page->next};
  }
  return out;
}

namespace {

// The order of a List Orders or Get Order reply, with its status. Every
// status Coinbase lists today: FILLED; CANCELLED, EXPIRED and FAILED are
// closed without more to come (the filled size kept); the rest (PENDING,
// OPEN, QUEUED, CANCEL_QUEUED, EDIT_QUEUED, UNKNOWN_ORDER_STATUS) may still
// fill.
Result<exchutil::OrderLookup> ReadLookup(const Json& o) {
  exchutil::OrderLookup out;
  out.order.ID = Text(o, "order_id");
  if (out.order.ID.empty()) return Fail(jf::Invalid("order_id"));
  const std::string side = Text(o, "side");
  if (side == "BUY") {
    out.order.Side = exchutil::Side::kBuy;
  } else if (side == "SELL") {
    out.order.Side = exchutil::Side::kSell;
  } else {
    return Fail(exchutil::ErrInvalidSide);
  }
  const Json* cfg = Object(o, "order_configuration");
  const Json* gtc = cfg ? Object(*cfg, "limit_limit_gtc") : nullptr;
  // Ours are good-till-cancelled limit orders; anything else is not ours.
  if (gtc == nullptr) return Fail(jf::Invalid("order_configuration"));
  Decimal total, filled;
  Error err = jf::ReadDecimal(*gtc, "base_size", &total);
  if (!err) err = jf::ReadDecimal(*gtc, "limit_price", &out.order.Price);
  if (!err) err = jf::ReadDecimal(o, "filled_size", &filled);
  if (err) return Fail(err);
  const std::string status = Text(o, "status");
  if (status == "FILLED") {
    out.status = exchutil::OrderStatus::kFilled;
  } else if (status == "CANCELLED" || status == "EXPIRED" || status == "FAILED") {
    out.status = exchutil::OrderStatus::kCancelled;
  } else if (filled.IsPositive()) {
    out.status = exchutil::OrderStatus::kPartiallyFilled;
  } else {
    out.status = exchutil::OrderStatus::kOpen;
  }
  out.order.TotalQuantity = std::move(total);
  out.order.FilledQuantity = std::move(filled);
  return out;
}

}  // namespace

Result<exchutil::OrderLookup> Exchange::OrderByClientID(const Context& ctx,
                                                        const asset::Symbol& symbol,
                                                        std::string_view client_order_id,
                                                        Time placed_at) {
  Result<std::string> id = products_->FindProductID(symbol);
  if (!id) return Fail(id.error());
  // No order_status: every status.
  httpserver::Values params{{"limit", {std::string(kPageLimitOrders)}},
                            {"product_ids", {*id}},
                            {"product_type", {"SPOT"}}};
  if (!placed_at.IsZero()) {
    params["start_date"] = {placed_at.Add(-kLookupMargin).UTC().FormatRFC3339Seconds()};
  }
  for (PageBound bound("order");;) {
    if (Error err = bound.Next(ctx)) return Fail(err);
    Result<Json> j = GetJSON(ctx, "/orders/historical/batch", &params, "orders");
    if (!j) return Fail(j.error());
    Result<Page> page = ReadPage(*j, "orders");
    if (!page) return Fail(Undecodable("orders", page.error()));
    for (const Json& o : *page->list) {
      if (!o.is_object()) return Fail(Undecodable("orders", jf::Invalid("orders")));
      if (Text(o, "client_order_id") != client_order_id) continue;
      if (std::string product = Text(o, "product_id"); !product.empty() && product != *id) {
        continue;
      }
      Result<exchutil::OrderLookup> found = ReadLookup(o);
      if (!found) return Fail(Undecodable("orders", found.error()));
      return found;
    }
    // Only a listing read to its end says the order is not there.
    if (page->next.empty()) return Fail(exchutil::ErrNoSuchOrder);
    params["cursor"] = {page->next};
  }
}

Result<exchutil::OrderLookup> Exchange::OrderByID(const Context& ctx, const asset::Symbol& symbol,
                                                  std::string_view id) {
  Result<std::string> product = products_->FindProductID(symbol);
  if (!product) return Fail(product.error());
  // The id becomes part of the path: Coinbase's ids are UUIDs.
  if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), [](char c) {
        return stringutil::IsASCIIAlnum(c) || c == '-';
      })) {
    return Fail(ErrInvalidOrderID);
  }
  Result<Json> j = GetJSON(ctx, "/orders/historical/" + std::string(id), nullptr, "order");
  if (!j) {
    if (errutil::Code(j.error()) == 404) return Fail(exchutil::ErrNoSuchOrderID);
    return Fail(j.error());
  }
  const Json* o = Object(*j, "order");
  if (o == nullptr) return Fail(Undecodable("order", jf::Invalid("order")));
  Result<exchutil::OrderLookup> found = ReadLookup(*o);
  if (found && found->order.ID != id) found = Fail(jf::Invalid("order_id"));
  if (found && Text(*o, "product_id") != *product) found = Fail(jf::Invalid("product_id"));
  if (!found) return Fail(Undecodable("order", found.error()));
  return found;
}

Result<std::pair<std::string, exchutil::PlaceOrderOptions>> Exchange::PrepareOrder(
    const exchutil::PlaceOrderOptions& opts) const {
  Result<SymbolData> rules = products_->Rules(opts.Symbol);
  if (!rules) return Fail(rules.error());
  exchutil::PlaceOrderOptions out = opts;
  if (!rules->base_step.IsZero()) {
    out.Quantity = mathutil::RoundStep(out.Quantity, rules->base_step, true);
  }
  if (!rules->price_step.IsZero()) {
    out.Price =
        mathutil::RoundStep(out.Price, rules->price_step, opts.Side != exchutil::Side::kBuy);
  }
  // Coinbase writes an unset bound as zero: a zero maximum would refuse
  // every order, so zero bounds are not applied.
  if (!rules->price_step.IsZero() && out.Price < rules->price_step) return Fail(ErrPriceTooLow);
  if (!rules->base_min.IsZero() && out.Quantity < rules->base_min) return Fail(ErrQuantityTooLow);
  if (!rules->base_max.IsZero() && out.Quantity > rules->base_max) return Fail(ErrQuantityTooHigh);
  return std::pair{rules->id, std::move(out)};
}

Result<exchutil::Order> Exchange::PlaceOrder(const Context& ctx,
                                             const exchutil::PlaceOrderOptions& opts) {
  auto prepared = PrepareOrder(opts);
  if (!prepared) return Fail(prepared.error());
  const auto& [id, fitted] = *prepared;
  Result<std::string> side = CoinbaseSide(fitted.Side);
  if (!side) return Fail(side.error());

  nlohmann::ordered_json request = {
      // Ours when order tracking gave one (it can find the order by it).
      {"client_order_id", opts.client_order_id.empty() ? NewClientOrderID() : opts.client_order_id},
      {"product_id", id},
      {"side", *side},
      {"order_configuration",
       {{"limit_limit_gtc",
         {{"base_size", fitted.Quantity.String()}, {"limit_price", fitted.Price.String()}}}}}};
  const std::string body = request.dump();
  Result<std::string> reply = SendReq(ctx, "POST", "/orders", nullptr, &body);
  if (!reply) return Fail(reply.error());
  bool undecodable = false;
  Result<exchutil::Order> order =
      ReadCreatedOrder(jsonutil::Parse<Json>(*reply), fitted.Side, &undecodable);
  if (!order)
    return Fail(undecodable ? Undecodable("order creation", order.error()) : order.error());
  return order;
}

Error Exchange::CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) {
  const std::string body = nlohmann::ordered_json{{"order_ids", {opts.ID}}}.dump();
  Result<std::string> reply = SendReq(ctx, "POST", "/orders/batch_cancel", nullptr, &body);
  if (!reply) return reply.error();
  Json j = jsonutil::Parse<Json>(*reply);
  const Json* results = j.is_object() ? jf::Member(j, "results") : nullptr;
  if (j.is_discarded() || !j.is_object() || (results != nullptr && !results->is_array())) {
    return NewError("invalid order cancellation payload");
  }
  if (results != nullptr) {
    for (const Json& r : *results) {
      if (!r.is_object() || Text(r, "order_id") != opts.ID) continue;
      bool success = false;
      if (Error err = jf::ReadBool(r, "success", &success)) {
        return NewError("invalid order cancellation payload");
      }
      if (success) return Error();
      // Coinbase refused it (an order already done, an unknown id): the
      // request, not the program, is at fault.
      return errutil::NewStatus(400, "order cancellation failed: " + Text(r, "failure_reason"));
    }
  }
  return errutil::NewStatus(400, "order cancellation status was not returned");
}

void Exchange::SyncPositions(const Context& ctx) {
  log_.Debug("syncing positions");
  // A stalled reply or retries without end must not hold the poll for good.
  auto [poll_ctx, cancel] = WithTimeout(ctx, kPositionsDeadline);
  Result<exchutil::Positions> positions =
      Positions(httpclient::WithRetryContext(poll_ctx, httpclient::DefaultRetry()));
  cancel();
  if (!positions) {
    if (!ctx.Done()) log_.Error(positions.error(), "cannot sync positions");
    return;
  }
  if (events_) events_->PublishPositions(std::move(*positions));
}

}  // namespace qv::coinbase
