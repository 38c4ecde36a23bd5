/*
 * Puts one-shot seams around two real managers and builds producers that all hand out one shared
 * market adapter. The readers that MarketKinds adds turn JSON into a KeyedProducer, whose
 * MarshalJSON writes back the shape they read. A test arms a seam first, and the next Active call
 * consumes it, so later calls go straight to the real manager.
 */
#include "11_remote/remote/remotetest/fakes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "02_util/errutil/status_error.h"
#include "02_util/errutil/status_error_data.h"
#include "04_sql/sqlutil/document.h"
#include "10_exchange/exchange/kinds.h"

namespace qv::remote::testing {

// ---- Engine configurations ----

std::shared_ptr<config::Active> EngineConfigsUnderTest::Active() {
  // The exchange tests and clears the flag in one atomic step, so of several concurrent calls just
  // one throws for each arming.
  if (fault_.exchange(false)) throw std::runtime_error("index out of range");
  return real_->Active();
}

// ---- Exchanges ----

namespace {

class KeyedProducer final : public exchutil::Producer {
 public:
  std::string type, key, secret, url;
  std::shared_ptr<exchtest::FakeAdapter> market;

  Result<std::string> MarshalJSON() const override {
    nlohmann::ordered_json j;
    if (type == "custom") {
      // The reader takes only "http" back, so both entries carry the one stored url.
      j["url"] = {{"http", url}, {"ws", url}};
      if (!key.empty()) j["key"] = key;
      if (!secret.empty()) j["secret"] = secret;
    } else {
      j["key"] = key;
      j["secret"] = secret;
    }
    j["type"] = type;
    return j.dump();
  }
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps&) override {
    return std::static_pointer_cast<exchutil::Adapter>(market);
  }
  std::string Type() const override { return type; }
  Error Validate() const override {
    if (type != "custom" && (key.empty() || secret.empty())) {
      return NewError("key and secret are required");
    }
    return Error();
  }
};

}  // namespace

std::shared_ptr<const exchange_scheme::ProducerKinds> MarketKinds(
    std::shared_ptr<exchtest::FakeAdapter> market) {
  auto kinds = exchange::ConnectorKinds();
  for (const char* type : {"binance", "coinbase", "custom"}) {
    kinds->Add(
        type,
        [type, market](const nlohmann::json& j) -> Result<std::shared_ptr<exchutil::Producer>> {
          auto c = std::make_shared<KeyedProducer>();
          c->type = type;
          c->key = j.value("key", "");
          c->secret = j.value("secret", "");
          if (auto u = j.find("url"); u != j.end() && u->is_object()) c->url = u->value("http", "");
          c->market = market;
          return std::static_pointer_cast<exchutil::Producer>(c);
        });
  }
  return kinds;
}

std::shared_ptr<exchange::Exchange> ExchangesUnderTest::Active() {
  auto active = real_->Active();
  std::function<void()> after;
  {
    std::lock_guard lock(mu_);
    after = std::move(after_next_active_);
    after_next_active_ = nullptr;
  }
  // Runs with mu_ released, so the function may itself call Active or AfterNextActive without
  // deadlock. The result was fetched before it ran, so the caller still gets the exchange that was
  // active earlier.
  if (after) after();
  return active;
}

void ExchangesUnderTest::AfterNextActive(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Replaces a function that has not run yet; they do not queue.
  after_next_active_ = std::move(fn);
}

}  // namespace qv::remote::testing
