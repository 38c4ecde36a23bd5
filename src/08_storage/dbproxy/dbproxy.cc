/*
 * Stands between callers and the two database stores. A typical operation writes a debug line,
 * calls the store method of the same name and passes the outcome through the store's DetectError.
 * The logger is copied out under the proxy's mutex first, so that mutex is not held while a line
 * is written or a statement runs. Close and BeginTx return the store's errors untranslated, and
 * the transaction wrapper forwards its calls without touching the proxy again.
 */
#include "08_storage/dbproxy/dbproxy.h"

#include <nlohmann/json.hpp>

namespace qv::dbproxy {

namespace {

using logutil::Level;

// For calls without a key, and for those that leave it out, such as CreateOrder.
void Line(const logutil::Logger& l, std::string_view msg) { l.Debug(msg); }

// Adds one field to the line: DeleteUserByID with the id "u1" gives "deleting user" with id "u1".
void Line(const logutil::Logger& l, std::string_view msg, std::string_view key,
          std::string_view value) {
  l.Debug(msg, {{key, value}});
}

// The query as its JSON object, built only when the line is written.
void QueryLine(const logutil::Logger& l, std::string_view msg, const httpserver::Query& q) {
  if (!l.Enabled(Level::kDebug)) return;
  // An ordered object keeps the members in the order to_json adds them, instead of sorting them by
  // name.
  nlohmann::ordered_json j;
  to_json(j, q);
  l.Debug(msg, {{"query", j}});
}

// Order tracking's transaction: the store's own operations, unlogged.
class OrderTx final : public order::DBTx {
 public:
  // Takes over the store's transaction, which is destroyed together with this object. What then
  // happens to unfinished work is up to systemdb::Tx.
  explicit OrderTx(std::unique_ptr<systemdb::Tx> tx) : tx_(std::move(tx)) {}

  Error CreateIntent(const Context& ctx, const order::Intent& i) override {
    return tx_->CreateIntent(ctx, i);
  }

  Error CloseIntent(const Context& ctx, std::string_view id, std::string_view outcome,
                    std::string_view external_id) override {
    return tx_->CloseIntent(ctx, id, outcome, external_id);
  }
  // Nothing here remembers that a commit or a rollback has run, so a further call also goes to the
  // store's transaction.
  Error Commit() override { return tx_->Commit(); }
  Error Rollback() override { return tx_->Rollback(); }
  // The reads from here on run on the transaction, not on the store handle that the proxy's
  // methods of the same names use.
  Result<uint64_t> CountOrders(const Context& ctx) override { return tx_->CountOrders(ctx); }
  Error CreateOrder(const Context& ctx, const order::Order& o) override {
    return tx_->CreateOrder(ctx, o);
  }
  Result<order::OrderPage> FetchManyOrders(const Context& ctx,
                                           const httpserver::Query& q) override {
    return tx_->FetchManyOrders(ctx, q);
  }
  Result<order::Order> FetchOrderByExternalID(const Context& ctx, std::string_view identity_id,
                                              std::string_view external_id) override {
    return tx_->FetchOrderByExternalID(ctx, identity_id, external_id);
  }
  Result<order::Order> FetchOrderByID(const Context& ctx, std::string_view id) override {
    return tx_->FetchOrderByID(ctx, id);
  }
  Error UpdateOrder(const Context& ctx, const order::Order& o) override {
    return tx_->UpdateOrder(ctx, o);
  }

 private:
  // The only owner of the transaction; the proxy keeps no reference to it.
  std::unique_ptr<systemdb::Tx> tx_;
};

}  // namespace

// ---- SystemDBProxy ----

logutil::Logger SystemDBProxy::logger() const {
  // Returns a copy, so the caller can log after the lock is gone and a SetLogger at the same time
  // cannot change the logger in use.
  std::lock_guard lock(mu_);
  return logger_;
}

void SystemDBProxy::SetLogger(logutil::Logger logger) {
  {
    std::lock_guard lock(mu_);
    // Copied, not moved, because the store still has to get the same logger below.
    logger_ = logger;
  }
  // Done after the lock is released, so the proxy never calls into the store while holding mu_.
  // For a moment the proxy may already use the new logger while the store still has the old one.
  store_->SetLogger(std::move(logger));
}

Result<std::unique_ptr<order::DBTx>> SystemDBProxy::BeginTx(const Context& ctx) {
  auto tx = store_->BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  // The wrapper is turned into a pointer to the interface here, so callers depend on order::DBTx
  // and not on the system database's own transaction type.
  return std::unique_ptr<order::DBTx>(std::make_unique<OrderTx>(std::move(*tx)));
}

// Keeps no closed flag: a second call writes "closing" again and reaches the store again. When the
// pair is closed through db::DB, the flag there prevents the repeat.
Error SystemDBProxy::Close() {
  Line(logger(), "closing");
  return store_->Close();
}

Result<uint64_t> SystemDBProxy::CountEngineConfigs(const Context& ctx) {
  Line(logger(), "counting engine configs");
  // Detect is a template over the result's value type. A result that holds a value comes back
  // unchanged; a failed one is rebuilt with the error that DetectError returns.
  return Detect(store_->CountEngineConfigs(ctx));
}

Result<uint64_t> SystemDBProxy::CountEngineCycles(const Context& ctx) {
  Line(logger(), "counting engine cycles");
  return Detect(store_->CountEngineCycles(ctx));
}

Result<uint64_t> SystemDBProxy::CountExchangeConfigs(const Context& ctx) {
  Line(logger(), "counting exchange configs");
  return Detect(store_->CountExchangeConfigs(ctx));
}

Result<uint64_t> SystemDBProxy::CountLogs(const Context& ctx) {
  Line(logger(), "counting logs");
  return Detect(store_->CountLogs(ctx));
}

Result<uint64_t> SystemDBProxy::CountOrders(const Context& ctx) {
  Line(logger(), "counting orders");
  return Detect(store_->CountOrders(ctx));
}

Result<uint64_t> SystemDBProxy::CountUsers(const Context& ctx) {
  Line(logger(), "counting users");
  return Detect(store_->CountUsers(ctx));
}

Error SystemDBProxy::CreateEngineConfig(const Context& ctx, const config::Config& c) {
  Line(logger(), "creating engine config");
  // A plain Error picks the other overload of Detect. An empty Error means success and is returned
  // without asking the store to interpret it.
  return Detect(store_->CreateEngineConfig(ctx, c));
}

Error SystemDBProxy::CreateEngineCycle(const Context& ctx, const cycle::Cycle& c) {
  Line(logger(), "creating engine cycle");
  return Detect(store_->CreateEngineCycle(ctx, c));
}

// The config is passed by mutable reference, unlike the engine config above. The store works on
// the caller's own object, so whatever it changes there is visible to the caller afterwards.
Error SystemDBProxy::CreateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) {
  Line(logger(), "creating exchange config");
  return Detect(store_->CreateExchangeConfig(ctx, c));
}

// A debug line here could itself become a record to store, and storing that one would write the
// next line.
Error SystemDBProxy::CreateLog(const Context& ctx, const log::Log& l) {
  // No line: every log record is stored through here.
  return Detect(store_->CreateLog(ctx, l));
}

// Creates the order outside a transaction begun with BeginTx. To tie it to other changes, call the
// method of the same name on the transaction.
Error SystemDBProxy::CreateOrder(const Context& ctx, const order::Order& o) {
  Line(logger(), "creating order");
  return Detect(store_->CreateOrder(ctx, o));
}

Error SystemDBProxy::CreateIntent(const Context& ctx, const order::Intent& i) {
  // The intent brings its ID with it, so the line can name it before the store has run.
  Line(logger(), "creating order intent", "id", i.ID);
  return Detect(store_->CreateIntent(ctx, i));
}

Error SystemDBProxy::CloseIntent(const Context& ctx, std::string_view id, std::string_view outcome,
                                 std::string_view external_id) {
  // Written before the store runs, so it tells of an attempt and not of a closed intent. The
  // outcome and the external ID are left out.
  Line(logger(), "closing order intent", "id", id);
  return Detect(store_->CloseIntent(ctx, id, outcome, external_id));
}

Result<std::vector<order::Intent>> SystemDBProxy::FetchOpenIntents(const Context& ctx,
                                                                   std::string_view identity_id) {
  // The field is called "identity_id" to keep it apart from the "id" that the other intent lines
  // use for the intent itself.
  Line(logger(), "fetching open order intents", "identity_id", identity_id);
  return Detect(store_->FetchOpenIntents(ctx, identity_id));
}

// The store gets the whole intent and the duration, while the line shows only the intent's ID.
Result<order::Order> SystemDBProxy::FetchIntentRecord(const Context& ctx, const order::Intent& i,
                                                      Duration after) {
  Line(logger(), "fetching the order of an intent", "id", i.ID);
  return Detect(store_->FetchIntentRecord(ctx, i, after));
}

// Returns no data: the Error is the whole answer, and an empty one means that the store's probe
// succeeded.
Error SystemDBProxy::ProbeWrite(const Context& ctx) {
  Line(logger(), "probing writes");
  return Detect(store_->ProbeWrite(ctx));
}

Error SystemDBProxy::CreateUser(const Context& ctx, const user::User& u) {
  // Names no user, so unlike the lines for deleting and updating it cannot be matched to one.
  Line(logger(), "creating user");
  return Detect(store_->CreateUser(ctx, u));
}

Error SystemDBProxy::DeleteEngineConfigByID(const Context& ctx, std::string_view id) {
  Line(logger(), "deleting engine config", "id", id);
  return Detect(store_->DeleteEngineConfigByID(ctx, id));
}

Error SystemDBProxy::DeleteEngineConfigByName(const Context& ctx, std::string_view name) {
  // The same message as for deleting by ID; only the field, "name" instead of "id", tells the two
  // apart.
  Line(logger(), "deleting engine config", "name", name);
  return Detect(store_->DeleteEngineConfigByName(ctx, name));
}

Error SystemDBProxy::DeleteExchangeConfigByID(const Context& ctx, std::string_view id) {
  Line(logger(), "deleting exchange config", "id", id);
  return Detect(store_->DeleteExchangeConfigByID(ctx, id));
}

Error SystemDBProxy::DeleteExchangeConfigByName(const Context& ctx, std::string_view name) {
  Line(logger(), "deleting exchange config", "name", name);
  return Detect(store_->DeleteExchangeConfigByName(ctx, name));
}

Error SystemDBProxy::DeleteUserByID(const Context& ctx, std::string_view id) {
  Line(logger(), "deleting user", "id", id);
  return Detect(store_->DeleteUserByID(ctx, id));
}

Error SystemDBProxy::DeleteUserByName(const Context& ctx, std::string_view name) {
  Line(logger(), "deleting user", "name", name);
  return Detect(store_->DeleteUserByName(ctx, name));
}

// A config that is not there comes back as a failed result, not as an empty config, so check the
// result before reading the value.
Result<config::Config> SystemDBProxy::FetchEngineConfigByID(const Context& ctx,
                                                            std::string_view id) {
  Line(logger(), "fetching engine config", "id", id);
  return Detect(store_->FetchEngineConfigByID(ctx, id));
}

Result<config::Config> SystemDBProxy::FetchEngineConfigByName(const Context& ctx,
                                                              std::string_view name) {
  Line(logger(), "fetching engine config", "name", name);
  return Detect(store_->FetchEngineConfigByName(ctx, name));
}

Result<cycle::Cycle> SystemDBProxy::FetchEngineCycleByID(const Context& ctx, std::string_view id) {
  Line(logger(), "fetching engine cycle", "id", id);
  return Detect(store_->FetchEngineCycleByID(ctx, id));
}

Result<exchange_scheme::Config> SystemDBProxy::FetchExchangeConfigByID(const Context& ctx,
                                                                       std::string_view id) {
  Line(logger(), "fetching exchange config", "id", id);
  return Detect(store_->FetchExchangeConfigByID(ctx, id));
}

Result<exchange_scheme::Config> SystemDBProxy::FetchExchangeConfigByName(const Context& ctx,
                                                                         std::string_view name) {
  Line(logger(), "fetching exchange config", "name", name);
  return Detect(store_->FetchExchangeConfigByName(ctx, name));
}

// Returns an identity, not the exchange config that the two methods above return for the same kind
// of request.
Result<exchutil::Identity> SystemDBProxy::FetchExchangeIdentityByID(const Context& ctx,
                                                                    std::string_view id) {
  Line(logger(), "fetching exchange identity", "id", id);
  return Detect(store_->FetchExchangeIdentityByID(ctx, id));
}

Result<config::Config> SystemDBProxy::FetchLastUsedEngineConfig(const Context& ctx) {
  // The line cannot say which config was found, because it is written before the store has chosen
  // one.
  Line(logger(), "fetching last used engine config");
  return Detect(store_->FetchLastUsedEngineConfig(ctx));
}

Result<exchange_scheme::Config> SystemDBProxy::FetchLastUsedExchangeConfig(const Context& ctx) {
  Line(logger(), "fetching last used exchange config");
  return Detect(store_->FetchLastUsedExchangeConfig(ctx));
}

Result<log::Log> SystemDBProxy::FetchLogByID(const Context& ctx, std::string_view id) {
  Line(logger(), "fetching log", "id", id);
  return Detect(store_->FetchLogByID(ctx, id));
}

Result<config::ConfigPage> SystemDBProxy::FetchManyEngineConfigs(const Context& ctx,
                                                                 const httpserver::Query& q) {
  // The logger copy lives until this statement ends, so the level check and the line inside
  // QueryLine use the same logger even if SetLogger runs in between.
  QueryLine(logger(), "fetching engine configs", q);
  return Detect(store_->FetchManyEngineConfigs(ctx, q));
}

Result<cycle::CyclePage> SystemDBProxy::FetchManyEngineCycles(const Context& ctx,
                                                              const httpserver::Query& q) {
  QueryLine(logger(), "fetching engine cycles", q);
  return Detect(store_->FetchManyEngineCycles(ctx, q));
}

Result<exchange_scheme::ConfigPage> SystemDBProxy::FetchManyExchangeConfigs(
    const Context& ctx, const httpserver::Query& q) {
  QueryLine(logger(), "fetching exchanges configs", q);
  return Detect(store_->FetchManyExchangeConfigs(ctx, q));
}

// The query is passed on unchanged; filtering and paging are left to the store, as in the other
// calls that return a page.
Result<exchange_scheme::IdentityPage> SystemDBProxy::FetchManyExchangeIdentities(
    const Context& ctx, const httpserver::Query& q) {
  QueryLine(logger(), "fetching exchange identities", q);
  return Detect(store_->FetchManyExchangeIdentities(ctx, q));
}

Result<log::LogPage> SystemDBProxy::FetchManyLogs(const Context& ctx, const httpserver::Query& q) {
  // Reading logs does write a line, unlike CreateLog: it comes once for each request, not once for
  // each stored record.
  QueryLine(logger(), "fetching logs", q);
  return Detect(store_->FetchManyLogs(ctx, q));
}

// The transaction has a method of the same name, which writes no line and does not translate
// errors.
Result<order::OrderPage> SystemDBProxy::FetchManyOrders(const Context& ctx,
                                                        const httpserver::Query& q) {
  QueryLine(logger(), "fetching orders", q);
  return Detect(store_->FetchManyOrders(ctx, q));
}

Result<user::UserPage> SystemDBProxy::FetchManyUsers(const Context& ctx,
                                                     const httpserver::Query& q) {
  QueryLine(logger(), "fetching users", q);
  return Detect(store_->FetchManyUsers(ctx, q));
}

Result<order::Order> SystemDBProxy::FetchOrderByExternalID(const Context& ctx,
                                                           std::string_view identity_id,
                                                           std::string_view external_id) {
  // Built by hand because Line takes a single key and value. Both IDs belong in the line, since
  // the store looks the order up by the pair.
  logger().Debug("fetching order", {{"identity_id", identity_id}, {"external_id", external_id}});
  return Detect(store_->FetchOrderByExternalID(ctx, identity_id, external_id));
}

Result<order::Order> SystemDBProxy::FetchOrderByID(const Context& ctx, std::string_view id) {
  Line(logger(), "fetching order", "id", id);
  return Detect(store_->FetchOrderByID(ctx, id));
}

Result<user::User> SystemDBProxy::FetchUserByID(const Context& ctx, std::string_view id) {
  Line(logger(), "fetching user", "id", id);
  return Detect(store_->FetchUserByID(ctx, id));
}

// Goes by name where the method above goes by ID; both report a missing user through the same
// error translation.
Result<user::User> SystemDBProxy::FetchUserByName(const Context& ctx, std::string_view name) {
  Line(logger(), "fetching user", "name", name);
  return Detect(store_->FetchUserByName(ctx, name));
}

Error SystemDBProxy::UpdateEngineConfig(const Context& ctx, const config::Config& c) {
  Line(logger(), "updating engine config", "id", c.ID);
  return Detect(store_->UpdateEngineConfig(ctx, c));
}

Error SystemDBProxy::UpdateExchangeConfig(const Context& ctx, exchange_scheme::Config& c) {
  // The ID is read before the store gets the mutable config, so the line shows the one the caller
  // passed in.
  Line(logger(), "updating exchange config", "id", c.ID);
  return Detect(store_->UpdateExchangeConfig(ctx, c));
}

// The time comes from the caller: the proxy reads no clock, and the line does not show the time.
Error SystemDBProxy::StampEngineConfigUse(const Context& ctx, std::string_view id, Time at) {
  Line(logger(), "stamping engine config use", "id", id);
  return Detect(store_->StampEngineConfigUse(ctx, id, at));
}

Error SystemDBProxy::StampExchangeConfigUse(const Context& ctx, std::string_view id, Time at) {
  Line(logger(), "stamping exchange config use", "id", id);
  return Detect(store_->StampExchangeConfigUse(ctx, id, at));
}

// The updates of configs and users log an ID; this one writes the message alone.
Error SystemDBProxy::UpdateOrder(const Context& ctx, const order::Order& o) {
  Line(logger(), "updating order");
  return Detect(store_->UpdateOrder(ctx, o));
}

Error SystemDBProxy::UpdateUser(const Context& ctx, const user::User& u) {
  Line(logger(), "updating user", "id", u.ID);
  return Detect(store_->UpdateUser(ctx, u));
}

// ---- MarketDBProxy ----

logutil::Logger MarketDBProxy::logger() const {
  // This proxy has its own mutex and logger, so the lines of the two databases can carry different
  // component names.
  std::lock_guard lock(mu_);
  return logger_;
}

void MarketDBProxy::SetLogger(logutil::Logger logger) {
  {
    std::lock_guard lock(mu_);
    logger_ = logger;
  }
  // As in the system proxy, the store is called after the lock is released, and it takes the
  // parameter that was copied above.
  store_->SetLogger(std::move(logger));
}

// The error is returned untranslated. db::DB calls this before the system proxy's Close, so this
// "closing" line comes first.
Error MarketDBProxy::Close() {
  Line(logger(), "closing");
  return store_->Close();
}

Result<uint64_t> MarketDBProxy::CountCandles(const Context& ctx) {
  Line(logger(), "counting candles");
  auto r = store_->CountCandles(ctx);
  // This class has no Detect helper, so the translation is written out here and in the two methods
  // below. A change to it has to be made in all three.
  if (!r) return Fail(store_->DetectError(r.error()));
  return r;
}

// The span is only a view and the proxy copies no candles, so the caller's array has to stay alive
// and unchanged during the call.
Error MarketDBProxy::CreateCandles(const Context& ctx, std::span<const marketdb::Candle> candles) {
  Line(logger(), "creating candles");
  Error err = store_->CreateCandles(ctx, candles);
  // Only a real failure goes to DetectError; an empty Error is returned as it is.
  return err ? store_->DetectError(err) : err;
}

Result<marketdb::CandlePage> MarketDBProxy::FetchManyCandles(const Context& ctx,
                                                             const httpserver::Query& q) {
  QueryLine(logger(), "fetching candles", q);
  auto r = store_->FetchManyCandles(ctx, q);
  // Only the error is carried over into the new result; a failed fetch returns no partial page.
  if (!r) return Fail(store_->DetectError(r.error()));
  return r;
}

}  // namespace qv::dbproxy
