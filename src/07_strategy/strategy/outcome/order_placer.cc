// "order-placer": places one order for the run's symbol, a buy paid from
// the quote position (the account's cash for an account-wide symbol) or a
// sell of the base position, sized as a fixed base quantity capped by what
// is available or as a percentage of it, and priced at the ticker's last,
// ask or bid. No rounding to the exchange's steps happens here: the
// exchange layer does that, and refuses what it cannot place. A price that
// is not above zero (a quote missing from the market) is refused before
// anything is asked or placed: it is a market state, not a fault.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "01_vocab/base/decimal_json.h"
#include "02_util/errutil/status_error.h"
#include "02_util/mathutil/cmp_decimal.h"
#include "02_util/mathutil/mathutil.h"
#include "02_util/validation/validation.h"
#include "06_records/exchutil/side_validation.h"
#include "07_strategy/strategy/outcome/kinds.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::outcome {
namespace {

namespace jr = stratutil::jsonread;
using chartutil::TickerField;

// Serves both as the upper limit of a percentage in Validate and as its divisor in OrderQuantity.
const Decimal kHundred = Decimal::FromInt(100);
// 400 "invalid price", as the exchange layer refuses such an order.
const qv::Error ErrInvalidPrice = errutil::NewStatus(400, "invalid price");

// Holds what the exchange answered, not what was requested, so quantity and price can differ from
// those Exec sent, for instance after rounding to the exchange's steps.
class OrderPlacerReport final : public Report {
 public:
  OrderPlacerReport(std::string id, Decimal quantity, Decimal price)
      : id_(std::move(id)), quantity_(std::move(quantity)), price_(std::move(price)) {}

  bool Failed() const override { return false; }
  bool IsInterrupted() const override { return false; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    // All three values go under the outcome's context id, so later nodes of the run can use the id
    // of the new order.
    config.Add(setter, "id", id_);
    config.Add(setter, "quantity", quantity_);
    config.Add(setter, "price", price_);
  }
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kOrderPlacer;
    out["id"] = id_;
    out["quantity"] = quantity_;
    out["price"] = price_;
  }

 private:
  std::string id_;
  Decimal quantity_;
  Decimal price_;
};

// Reads the members that MarshalJSON writes and stops at the first one that fails; the type is
// only checked for being readable.
Result<ReportPtr> DecodeOrderPlacerReport(const nlohmann::json& obj) {
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  std::string id;
  Decimal quantity;
  Decimal price;
  if (qv::Error err = jr::ReadString(obj, "id", &id)) return Fail(err);
  if (qv::Error err = jr::ReadDecimal(obj, "quantity", &quantity)) return Fail(err);
  if (qv::Error err = jr::ReadDecimal(obj, "price", &price)) return Fail(err);
  return std::make_shared<OrderPlacerReport>(std::move(id), std::move(quantity), std::move(price));
}

// Exec takes the price from the ticker, Available turns the position or cash into base units at
// that price, and OrderQuantity cuts the order to size. The steps depend on each other in that
// order, and any failure before PlaceOrder leaves the account untouched.
class OrderPlacer final : public Outcome,
                          public stratutil::InternalID,
                          public stratutil::ContextConfig,
                          public stratutil::Metadata {
 public:
  // Decides how Quantity is read: true makes it a share of what is available, false an amount of
  // the base asset.
  bool percent = false;
  Decimal Quantity{};
  std::string Side{};  // the side's word, as the strategy stores it
  // Starts as the zero value, which the Required rule in Validate is there to catch when no price
  // was chosen.
  TickerField Price{};

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Percent", "percent", &OrderPlacer::percent),
                     record::FieldDecl("Quantity", "quantity", &OrderPlacer::Quantity),
                     record::FieldDecl("Side", "side", &OrderPlacer::Side),
                     record::FieldDecl("Price", "price", &OrderPlacer::Price));

  // Asks for everything Exec may read whatever the side or symbol, although a single run uses
  // either the account's cash or one position, never both.
  qv::Error Bind(stratutil::BindInput& in) const override {
    in.SubscribeAccountInfo();
    in.SubscribePositions();
    in.SubscribeTicker();
    return {};
  }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kOrderPlacer, *this, in, [&]() -> Result<ReportPtr> {
      // The ticker comes first because a buy cannot be sized without a price.
      Result<chartutil::Ticker> ticker = in.Ticker();
      if (!ticker) return Fail(ticker.error());
      const Decimal price = chartutil::Extract(Price, *ticker);
      // Also protects the division in Available, which uses this price as its divisor.
      if (price.Cmp(Decimal()) <= 0) return Fail(ErrInvalidPrice);
      Result<Decimal> available = Available(in, price);
      if (!available) return Fail(available.error());
      // Can be zero when nothing is available; it is passed on as it is, and the exchange layer
      // decides whether to refuse it.
      Result<Decimal> quantity = OrderQuantity(*available);
      if (!quantity) return Fail(quantity.error());
      // Available treats every word other than the buy word as a sell, so this parse has to come
      // before the order is placed: it stops a word that names no side.
      Result<exchutil::Side> side = exchutil::ParseSide(Side);
      if (!side) return Fail(side.error());
      exchutil::PlaceOrderOptions opts;
      opts.Side = *side;
      opts.Quantity = *std::move(quantity);
      // The same price that sized the order. Reading the ticker again could give a higher one, and
      // a buy for all the funds would then cost more than there is.
      opts.Price = price;
      opts.Manual = false;
      // The symbol is not set in the options, since PlaceOrder uses the run's own.
      Result<exchutil::Order> order = in.PlaceOrder(opts);
      if (!order) return Fail(order.error());
      return std::make_shared<OrderPlacerReport>(
          order->ID, order->TotalQuantity.value_or(Decimal()), order->Price);
    });
  }

  qv::Error Validate() const override {
    namespace v = validation;
    // The quantity must be above zero in both modes, and the upper limit of 100 holds for
    // percentages only: 150 is valid as a base amount but not as a percentage. The side may not be
    // blank here, because an order needs one.
    return v::ValidateStruct(
        this,
        v::Field(&Quantity, v::Min(Decimal()).Exclusive().CmpFunc(&mathutil::CmpDecimal),
                 v::When(percent, v::Max(kHundred).CmpFunc(&mathutil::CmpDecimal))),
        v::Field(&Side, v::Required, exchutil::SideValidation(false)),
        v::Field(&Price, v::Required,
                 v::In(TickerField::kLast, TickerField::kAsk, TickerField::kBid)));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    // Turned into text before out is touched, so a price field without a word returns its error
    // and leaves out unchanged.
    Result<std::string_view> price = chartutil::MarshalText(Price);
    if (!price) return price.error();
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kOrderPlacer;
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    out["percent"] = percent;
    out["quantity"] = Quantity;
    out["side"] = Side;
    out["price"] = *price;
    return {};
  }

 private:
  // What the order may take, in units of the base asset.
  Result<Decimal> Available(Input& in, const Decimal& price) const {
    // A sell is limited by the base position, which is already in base units, so the price plays
    // no part.
    if (Side != exchutil::SideWord(exchutil::Side::kBuy)) {
      Result<exchutil::Position> base = in.BasePosition();
      if (!base) return Fail(base.error());
      return base->Quantity;
    }
    const asset::Symbol symbol = in.Symbol();
    Decimal funds;
    // A symbol that lacks its base or quote, or whose quote is the account-wide one, has no quote
    // position to pay from, so the account's cash is used.
    if (symbol.Base().empty() || symbol.Quote().empty() || symbol.Quote() == asset::kAccountQuote) {
      Result<exchutil::AccountInfo> account = in.AccountInfo();
      if (!account) return Fail(account.error());
      funds = account->Cash.Quantity;
    } else {
      Result<exchutil::Position> quote = in.QuotePosition();
      if (!quote) return Fail(quote.error());
      funds = quote->Quantity;
    }
    // Converts funds to base units: 1000 of the quote at a price of 50 buys at most 20. No
    // allowance for fees is made in this figure.
    Result<Decimal> amount = mathutil::SafeDiv(funds, price);
    if (!amount) return Fail(amount.error());
    return mathutil::RecreateDecimal(*amount);
  }

  // With 8 available, a percentage of 25 gives 8 times 0.25, which is 2. As a fixed quantity, 5
  // stays 5 with 8 available but is cut to 3 when only 3 are there; the shortfall is not an error.
  Result<Decimal> OrderQuantity(const Decimal& available) const {
    if (percent) {
      Result<Decimal> share = mathutil::SafeDiv(Quantity, kHundred);
      if (!share) return Fail(share.error());
      return mathutil::RecreateDecimal(available.Mul(*share));
    }
    return Quantity.Cmp(available) <= 0 ? Quantity : available;
  }
};

// Reads the members without judging them, so a quantity of zero or a percentage over 100 decodes
// and is only caught by Validate.
Result<OutcomePtr> DecodeOrderPlacer(const nlohmann::json& obj) {
  auto o = std::make_shared<OrderPlacer>();
  if (qv::Error err = jr::ReadContextConfig(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadBool(obj, "percent", &o->percent)) return Fail(err);
  if (qv::Error err = jr::ReadDecimal(obj, "quantity", &o->Quantity)) return Fail(err);
  if (qv::Error err = jr::ReadSide(obj, "side", &o->Side)) return Fail(err);
  if (qv::Error err = jr::ReadTickerField(obj, "price", &o->Price)) return Fail(err);
  o->GenerateID();
  return o;
}

// Ties both decoders to the kind's word; they are local to this file and are reached through this
// registration alone.
const Registration kOrderPlacerRegistration(std::string(kind::kOrderPlacer), &DecodeOrderPlacer,
                                            &DecodeOrderPlacerReport);

}  // namespace
}  // namespace qv::outcome
