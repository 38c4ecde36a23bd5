/*
 * Simulates trading on balances held in memory, while candles, tickers, symbols and the like come
 * from a wrapped source adapter. PlaceOrder fills an order at once and in full at the price given,
 * moves the balances, publishes the changes and keeps the fill for Orders to list. Balances and
 * fills share mu_: readers take it shared, PlaceOrder exclusively. Config carries the starting
 * balances and the source's config from JSON to a running Exchange.
 */
#include "10_exchange/paper/paper.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/parse.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/json_fields.h"

namespace qv::paper {

namespace jf = chartutil::json_fields;

const Error ErrInvalidSource = NewError("invalid source exchange");
// Covers both shortages: too little of the base asset to sell, and too little quote asset or cash
// to buy.
const Error ErrQuantityTooBig = errutil::NewStatus(400, "quantity is too big");

namespace {

constexpr std::size_t kOrderIDLength = 16;

// An asset that was never held reads as zero, and the lookup adds no entry for it.
Decimal Balance(const exchutil::Positions& positions, const asset::Asset& asset) {
  auto it = positions.find(asset);
  return it == positions.end() ? Decimal() : it->second.Quantity;
}

}  // namespace

Exchange::Exchange(std::shared_ptr<exchutil::Adapter> source, std::string underlying_type,
                   logutil::Logger log, std::shared_ptr<exchutil::EventPublisher> events,
                   exchutil::Positions positions, exchutil::CashAccount cash)
    : source_(std::move(source)),
      underlying_type_(std::move(underlying_type)),
      log_(std::move(log)),
      events_(std::move(events)),
      positions_(std::move(positions)),
      cash_(std::move(cash)) {}

Result<exchutil::AccountInfo> Exchange::AccountInfo(const Context&) {
  std::shared_lock lock(mu_);
  return exchutil::AccountInfo{.Cash = cash_};
}

Result<exchutil::Positions> Exchange::Positions(const Context&) {
  std::shared_lock lock(mu_);
  return positions_;
}

Result<exchutil::Order> Exchange::PlaceOrder(const Context&,
                                             const exchutil::PlaceOrderOptions& opts) {
  const Decimal cost = opts.Quantity * opts.Price;
  const asset::Symbol& symbol = opts.Symbol;
  const bool pair = symbol.IsPair();

  // Held from reading the balances to the last publish, so two orders cannot spend the same funds
  // and events are published in the order of the fills.
  std::unique_lock lock(mu_);
  const Decimal base = Balance(positions_, symbol.Base());
  // A pair is paid from the position in its quote asset, any other symbol from the cash account.
  const Decimal quote = pair ? Balance(positions_, symbol.Quote()) : cash_.Quantity;

  Decimal new_base;
  Decimal new_quote;
  // With base 5 and quote 100, buying 2 at 30 costs 60 and leaves 7 and 40; buying 4 would cost
  // 120 and is refused. Selling all 5 passes, as only a strictly smaller balance fails. Both
  // refusals return before any balance is touched.
  if (opts.Side == exchutil::Side::kSell) {
    if (base < opts.Quantity) return Fail(ErrQuantityTooBig);
    new_base = base - opts.Quantity;
    new_quote = quote + cost;
  } else {
    if (quote < cost) return Fail(ErrQuantityTooBig);
    new_base = base + opts.Quantity;
    new_quote = quote - cost;
  }

  // Holds only the assets this order touches, each with its new total rather than the difference,
  // so it can be both merged into positions_ and published as it is.
  exchutil::Positions changes;
  changes.emplace(symbol.Base(), exchutil::Position{.Quantity = new_base});

  logutil::Event event = log_.At(logutil::Level::kDebug);
  // Built only for an enabled record; the event references these until Msg.
  nlohmann::ordered_json positions_json;
  nlohmann::ordered_json cash_json;
  const std::string symbol_text = event.Enabled() ? symbol.String() : std::string();
  if (event.Enabled()) {
    exchutil::to_json(positions_json, changes);
    event.With("positions", positions_json)
        .With("side", exchutil::SideWord(opts.Side))
        .With("symbol", symbol_text);
  }

  // A pair leaves cash_ alone and publishes no account info; its quote side joins the changes and
  // goes out with the positions below.
  if (pair) {
    changes.insert_or_assign(symbol.Quote(), exchutil::Position{.Quantity = new_quote});
  } else {
    cash_.Quantity = new_quote;
    if (event.Enabled()) {
      cash_json = nlohmann::ordered_json::object();
      cash_json["asset"] = cash_.Asset;
      cash_json["quantity"] = cash_.Quantity.String();
      event.With("cash", cash_json);
    }
    if (events_) events_->PublishAccountInfo(exchutil::AccountInfo{.Cash = cash_});
  }

  // Assigning entry by entry keeps the positions this order did not touch. An asset sold down to
  // zero stays in the map with quantity zero.
  for (const auto& [code, position] : changes) positions_.insert_or_assign(code, position);
  if (events_) events_->PublishPositions(changes);
  event.Msg("order processed");

  exchutil::Order order{
      .ID = RandomAlphanumeric(kOrderIDLength),
      .Side = opts.Side,
      .TotalQuantity = opts.Quantity,
      .FilledQuantity = opts.Quantity,
      .UnfilledQuantity = std::nullopt,
      .TradeQuantity = std::nullopt,
      .Price = opts.Price,
      .AveragePrice = Decimal(),
  };
  filled_.push_back({symbol, Now(), order});
  // One fill is added per order, so dropping one from the front is enough to hold the limit; the
  // oldest fill is then no longer listed by Orders.
  if (filled_.size() > kMaxKeptOrders) filled_.pop_front();
  if (events_) {
    events_->PublishOrder(exchutil::OrderStatus::kFilled, symbol, order);
  }
  return order;
}

Error Exchange::CancelOrder(const Context&, const exchutil::CancelOptions&) {
  // Orders are filled by the time PlaceOrder returns, so none is ever left open to cancel,
  // whatever the options name.
  return errutil::ErrNotFound;
}

Result<std::vector<chartutil::Candle>> Exchange::Candles(const Context& ctx,
                                                         const exchutil::CandleOptions& opts) {
  return source_->Candles(ctx, opts);
}

Error Exchange::Close() { return source_->Close(); }

Error Exchange::Init(const Context& ctx) { return source_->Init(ctx); }

exchutil::IntervalList Exchange::Intervals() { return source_->Intervals(); }

Result<std::vector<exchutil::Order>> Exchange::Orders(const Context&,
                                                      const exchutil::OrderOptions& opts) {
  std::vector<exchutil::Order> out;
  // No order rests here, so a query for any other status gets an empty list, not an error.
  if (opts.Status != exchutil::OrderStatus::kFilled) return out;
  std::shared_lock lock(mu_);
  // Newest first while collecting, so the limit keeps the newest.
  for (auto it = filled_.rbegin(); it != filled_.rend(); ++it) {
    // A limit of 0 means no limit. Only matches count towards it, since the filters below skip a
    // fill before it is added.
    if (opts.Limit != 0 && out.size() >= opts.Limit) break;
    if (it->symbol != opts.Symbol) continue;
    if (opts.Side != exchutil::Side::kNone && it->order.Side != opts.Side) continue;
    // Both time bounds are inclusive, and a zero time leaves its side open.
    if (!opts.StartTime.IsZero() && it->at < opts.StartTime) continue;
    if (!opts.EndTime.IsZero() && it->at > opts.EndTime) continue;
    out.push_back(it->order);
  }
  // Callers get the oldest first: of fills 1 to 5 with a limit of 2, the loop collects 5 and 4,
  // and this returns 4 and 5.
  std::reverse(out.begin(), out.end());
  return out;
}

exchutil::SymbolList Exchange::Symbols() { return source_->Symbols(); }

Result<exchutil::TickerMap> Exchange::Tickers(const Context& ctx,
                                              std::span<const asset::Symbol> symbols) {
  return source_->Tickers(ctx, symbols);
}

exchutil::Traits Exchange::Traits() { return source_->Traits(); }

Result<std::string> Config::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Unset positions leave the key out altogether, which ConfigFromJSON reads back as unset.
  if (positions) exchutil::to_json(j["positions"], *positions);
  j["cash"] = {{"asset", cash.Asset}, {"quantity", cash.Quantity.String()}};
  if (source) {
    Result<std::string> text = source->MarshalJSON();
    if (!text) return Fail(text.error());
    // The source gives its config as text; parsing it again nests it as an object instead of a
    // quoted string.
    auto parsed = jsonutil::Parse<nlohmann::ordered_json>(*text);
    if (parsed.is_discarded()) return Fail(NewError("invalid source exchange json"));
    j["source"] = std::move(parsed);
  } else {
    // A config without a source can still be written out, although Validate and Produce refuse it.
    j["source"] = nullptr;
  }
  j["type"] = kType;
  return j.dump();
}

Result<std::shared_ptr<exchutil::Adapter>> Config::Produce(const exchutil::ProduceDeps& deps) {
  if (!source) return Fail(ErrInvalidSource);
  Result<std::shared_ptr<exchutil::Adapter>> produced = source->Produce(deps);
  if (!produced) return Fail(produced.error());
  // The source has to be a real adapter: a null one could not be forwarded to, and a paper
  // exchange on top of another paper exchange is refused. The type shows only on the produced
  // object, hence the check after Produce.
  if (*produced == nullptr || dynamic_cast<const Exchange*>(produced->get()) != nullptr) {
    return Fail(ErrInvalidSource);
  }
  // The starting positions and cash are copied, so trading never changes the config, and producing
  // again starts from the same balances.
  return std::make_shared<Exchange>(std::move(*produced), source->Type(), deps.log, deps.events,
                                    positions.value_or(exchutil::Positions{}), cash);
}

Error Config::Validate() const {
  if (!source) return ErrInvalidSource;
  return source->Validate();
}

// Reads the balances only and leaves source alone; the caller has to set it before Validate or
// Produce can succeed.
Result<Config> ConfigFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("paper config"));
  Config c;
  // Asset codes are upper case everywhere else: "usdt" as written would
  // never match a symbol's asset and read as a zero balance.
  if (const nlohmann::json* p = jf::Member(j, "positions")) {
    Result<exchutil::Positions> positions = exchutil::PositionsFromJSON(*p);
    if (!positions) return Fail(positions.error());
    exchutil::Positions upper;
    for (auto& [code, position] : *positions) {
      // "btc" and "BTC" together name one asset twice.
      if (!upper.emplace(asset::New(code), std::move(position)).second) {
        return Fail(jf::Invalid("positions"));
      }
    }
    c.positions = std::move(upper);
  }
  if (const nlohmann::json* cash = jf::Member(j, "cash")) {
    if (!cash->is_object()) return Fail(jf::Invalid("cash"));
    if (Error err = jf::ReadString(*cash, "asset", &c.cash.Asset)) return Fail(err);
    if (Error err = jf::ReadDecimal(*cash, "quantity", &c.cash.Quantity)) return Fail(err);
    // Brought to the same form as the position codes above, once the text has been read.
    c.cash.Asset = asset::New(c.cash.Asset);
  }
  return c;
}

}  // namespace qv::paper
