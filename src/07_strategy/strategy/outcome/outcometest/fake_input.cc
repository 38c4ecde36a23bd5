/*
 * Answers an outcome's exchange calls from preset fields and keeps a record for the test to
 * inspect. Each order call works on a copy of its request with the symbol overwritten by the run's
 * own. Cancelling changes the status that later Orders calls filter by, but PlaceOrder adds
 * nothing to orders, so a test that wants a placed order listed must add it itself.
 */
#include "07_strategy/strategy/outcome/outcometest/fake_input.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/context_data.h"

namespace qv::outcometest {

FakeInput::FakeInput(asset::Symbol s, qv::Context ctx)
    : FakeRunInput(std::move(s), std::move(ctx), "outcomes") {}

qv::Error FakeInput::CancelOrder(const exchutil::CancelOptions& options) {
  exchutil::CancelOptions o = options;
  o.Symbol = symbol;
  // Checked before anything changes, so a refused cancel leaves the order's status alone and is
  // not recorded.
  if (auto it = cancel_errors.find(o.ID); it != cancel_errors.end()) return it->second;
  for (ListedOrder& l : orders) {
    if (l.order.ID == o.ID) l.status = exchutil::OrderStatus::kCancelled;
  }
  // Reached for an id that matches no listed order too; such a cancel also succeeds.
  cancelled.push_back(std::move(o));
  return {};
}

Result<std::vector<exchutil::Order>> FakeInput::Orders(const exchutil::OrderOptions& options) {
  exchutil::OrderOptions o = options;
  o.Symbol = symbol;
  listed.push_back(o);
  if (orders_error) return Fail(orders_error);
  std::vector<exchutil::Order> out;
  for (const ListedOrder& l : orders) {
    if ((o.Side == exchutil::Side::kNone || l.order.Side == o.Side) &&
        (!o.Status || l.status == *o.Status)) {
      out.push_back(l.order);
    }
  }
  return out;
}

Result<exchutil::Order> FakeInput::PlaceOrder(const exchutil::PlaceOrderOptions& options) {
  exchutil::PlaceOrderOptions o = options;
  o.Symbol = symbol;
  placed.push_back(o);
  if (place_error) return Fail(place_error);
  exchutil::Order order;
  // Numbered by requests, refused ones included: if the first is refused, the next order gets o2.
  order.ID = "o" + std::to_string(placed.size());
  order.Side = o.Side;
  order.TotalQuantity = o.Quantity;
  order.Price = o.Price;
  return order;
}

void FakeInput::SetToolData(std::string_view context_id, std::string_view key,
                            stratutil::Value value) {
  // The result replaces ctx_, so values set earlier stay only because the tree is extended from
  // the current one.
  ctx_ = stratutil::AddToContext(ctx_, "tools." + std::string(context_id) + "." + std::string(key),
                                 std::move(value));
}

Result<outcome::OutcomePtr> Decode(std::string_view doc) {
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(errutil::NewStatus(400, "invalid JSON"));
  return outcome::FromJSON(j);
}

std::string Dump(const outcome::Report& report) {
  nlohmann::ordered_json j;
  report.MarshalJSON(j);
  return j.dump();
}

std::string Dump(const outcome::Outcome& outcome) {
  nlohmann::ordered_json j;
  if (outcome.MarshalJSON(j)) return "";
  return j.dump();
}

}  // namespace qv::outcometest
