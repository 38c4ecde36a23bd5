// The HTTP routes of the server and the permission bit of each.
#include "05_http/httpserver/location.h"
#include "05_http/httpserver/respond.h"
#include "05_http/httpserver/timeout.h"
#include "11_remote/remote/guard.h"
#include "11_remote/remote/internal/engine/config/handler.h"
#include "11_remote/remote/internal/engine/control/handler.h"
#include "11_remote/remote/internal/engine/cycle/handler.h"
#include "11_remote/remote/internal/engine/strategy/handler.h"
#include "11_remote/remote/internal/exchange/config/handler.h"
#include "11_remote/remote/internal/exchange/live/handler.h"
#include "11_remote/remote/internal/exchange/order/handler.h"
#include "11_remote/remote/internal/log/handler.h"
#include "11_remote/remote/internal/user/handler.h"
#include "11_remote/remote/server.h"
#include "11_remote/remote/static/static.h"

namespace qv::remote {

namespace {

using httpserver::Handler;
using httpserver::Location;
using httpserver::Request;
using httpserver::ResponseWriter;
using webserver::Router;
using P = user::Permissions;

// A handler method bound to its object.
template <class H>
Handler Bound(const std::shared_ptr<H>& h, void (H::*fn)(ResponseWriter&, Request&)) {
  // The closure holds its own shared_ptr, so the handler object lives as long as the route that
  // calls it, whatever happens to the copy in the server.
  return [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); };
}

// Set once on the root router, not per route: a back-test gets the same 30 seconds as a version
// request.
constexpr Duration kRequestDeadline = 30 * kSecond;

}  // namespace

// Builds the whole route tree: the root carries the checks, /api the few public routes, and
// HTTPAuthRouter everything that needs a signed-in user. Handlers are copied out of handlers_ and
// ws_ while the tree is built, so both must be filled before this call. The version and metrics
// routes capture this, so the server must outlive the router.
std::shared_ptr<Router> Server::HTTPRouter() {
  auto root = std::make_shared<Router>();
  root->Use(httpserver::Timeout(kRequestDeadline));
  root->Use(httpserver::Recoverer(log_));
  // Before everything that reads the request: the host and the cross-site
  // checks refuse what no route may see.
  root->Use(SecurityHeaders());
  root->Use(GuardHost(AllowedHosts(opts_.host, opts_.allowed_hosts), log_));
  // The flag picks the scheme of the server's own origin. Behind an HTTPS proxy it must be set, or
  // the dashboard's own writes arrive with an https Origin, differ from the expected http and get
  // 403.
  root->Use(GuardCrossSite(opts_.Secure, log_));
  root->NotFound(httpserver::NotFound(log_));
  root->MethodNotAllowed(httpserver::MethodNotAllowed(log_));
  // Comes after the guards, so a request they refuse is answered before it gets to the metrics
  // wrapper.
  root->Use(WrapMetrics(services_.metrics));

  // The dashboard's files take no body: one sent along is never read.
  root->With(httpserver::SkipBody()).Handle("", "/*", staticfs::ServeFiles());
  root->Mount("/env", EnvHTTPRouter());

  auto api = std::make_shared<Router>();
  api->Use(staticfs::CompressJSON());
  api->Get("/version", [this](ResponseWriter& w, Request& r) { FetchVersion(w, r); });
  // Login is reached without a signed-in user, so anyone can send it a body; it therefore has its
  // own limit, and a longer body gets 413, chunked or not.
  api->With(httpserver::BodyLimit(kLoginBodyBytes))
      .Post("/auth", Bound(handlers_.user, &users::Handler::LogIn));
  // What a signed-in user gets is that user's live data: no cache keeps it.
  api->With(handlers_.user->Authenticate())
      .With(NoStore())
      .Delete("/auth", Bound(handlers_.user, &users::Handler::LogOut));
  // Registered here and not in HTTPAuthRouter so that it answers before anyone has signed in.
  api->Get("/users/root-status", Bound(handlers_.user, &users::Handler::RootStatus));
  // Takes the rest of /api. Authenticate has to come before anything that reads the body: an
  // anonymous chunked POST to /api/engine/configs gets 401 with its body unread. The Authorize
  // checks inside the mounted routers count on it having run.
  api->With(handlers_.user->Authenticate()).With(NoStore()).Mount("/", HTTPAuthRouter());
  root->Mount("/api", api);

  // Sits outside /api and so inherits neither check from the mount above; both are repeated here.
  // No permission bit is asked for, so being signed in is enough.
  root->With(handlers_.user->Authenticate())
      .With(NoStore())
      .Handle("", "/metrics", [this](ResponseWriter& w, Request& r) { ServeMetrics(w, r); });
  return root;
}

std::shared_ptr<Router> Server::EnvHTTPRouter() {
  // No routes: every request under /env is the JSON 404.
  return std::make_shared<Router>();
}

// Relies on the caller to mount it behind Authenticate; it adds only the permission bits. Routes
// put directly on r, such as /ws and /users/self, are open to every signed-in user.
std::shared_ptr<Router> Server::HTTPAuthRouter() {
  auto r = std::make_shared<Router>();
  auto& u = handlers_.user;
  auto ws = ws_;
  r->Handle("", "/ws", [ws](ResponseWriter& w, Request& req) { ws->ServeHTTP(w, req); });
  r->Mount("/engine", HTTPEngineRouter());
  r->Mount("/exchange", HTTPExchangeRouter());

  // Must win over /users/{id} below, or "self" would be taken for an id and a user without
  // kUsersRead could not fetch their own record.
  r->Get("/users/self", Bound(u, &users::Handler::SelfFetch));
  r->Patch("/users/self", Bound(u, &users::Handler::SelfUpdate));
  // With gives a view that registers into r with the check added, so returning r returns these
  // routes too.
  auto users_read = r->With(u->Authorize(P::kUsersRead));
  users_read.Get("/users", Bound(u, &users::Handler::FetchMany));
  users_read.Get("/users/count", Bound(u, &users::Handler::Count));
  users_read.Get("/users/{id}", Bound(u, &users::Handler::FetchByID));
  auto users_write = r->With(u->Authorize(P::kUsersWrite));
  // The pattern spells out the full path, /api included, because this router does not know where
  // it is mounted; moving the mount means changing it here as well.
  users_write.With(Location("/api/users/{loc}")).Post("/users", Bound(u, &users::Handler::Create));
  users_write.Patch("/users/{id}", Bound(u, &users::Handler::UpdateByID));
  users_write.Delete("/users/{id}", Bound(u, &users::Handler::DeleteByID));

  auto& l = handlers_.log;
  auto logs_read = r->With(u->Authorize(P::kLogsRead));
  logs_read.Get("/logs", Bound(l, &logs::Handler::FetchMany));
  logs_read.Get("/logs/count", Bound(l, &logs::Handler::Count));
  logs_read.Get("/logs/{id}", Bound(l, &logs::Handler::FetchByID));
  return r;
}

std::shared_ptr<Router> Server::HTTPEngineRouter() {
  auto r = std::make_shared<Router>();
  auto& u = handlers_.user;
  auto& c = handlers_.engine_config;
  using EC = engineconfigs::Handler;
  auto configs_read = r->With(u->Authorize(P::kEngineConfigsRead));
  // A signed-in user without this bit gets 403 "not permitted", for example on PUT
  // /api/engine/configs/active/session with only kLogsRead.
  auto configs_write = r->With(u->Authorize(P::kEngineConfigsWrite));
  configs_read.Get("/configs/{id}", Bound(c, &EC::FetchByID));
  configs_read.Get("/configs", Bound(c, &EC::FetchMany));
  // This path and /configs/active are registered after /configs/{id}, so they count on the router
  // preferring a literal segment to a parameter, whatever the order.
  configs_read.Get("/configs/count", Bound(c, &EC::Count));
  configs_write.With(Location("/api/engine/configs/{loc}")).Post("/configs", Bound(c, &EC::Create));
  configs_write.Patch("/configs/{id}", Bound(c, &EC::UpdateByID));
  configs_write.Delete("/configs/{id}", Bound(c, &EC::DeleteByID));
  configs_read.Get("/configs/active", Bound(c, &EC::FetchActive));
  configs_write.Put("/configs/active", Bound(c, &EC::Activate));
  // Switching symbols changes what the engine trades: the write bit.
  configs_write.Put("/configs/active/session", Bound(c, &EC::UpdateActiveConfigSession));

  auto& s = handlers_.control;
  r->With(u->Authorize(P::kEngineStateRead)).Get("/state", Bound(s, &enginestate::Handler::Fetch));
  r->With(u->Authorize(P::kEngineStateWrite))
      .Put("/state", Bound(s, &enginestate::Handler::Update));

  auto& y = handlers_.cycle;
  auto cycles_read = r->With(u->Authorize(P::kEngineCyclesRead));
  cycles_read.Get("/cycles/active", Bound(y, &cycles::Handler::FetchActive));
  cycles_read.Get("/cycles/{id}", Bound(y, &cycles::Handler::FetchByID));
  cycles_read.Get("/cycles", Bound(y, &cycles::Handler::FetchMany));
  cycles_read.Get("/cycles/count", Bound(y, &cycles::Handler::Count));

  // The read bit runs a back-test; its web hooks only with the write bit
  // (the strategy handler checks).
  configs_read.Post("/strategies/backtest",
                    Bound(handlers_.strategy, &strategies::Handler::BacktestStrategy));
  return r;
}

std::shared_ptr<Router> Server::HTTPExchangeRouter() {
  auto r = std::make_shared<Router>();
  auto& u = handlers_.user;
  auto& c = handlers_.exchange_config;
  using XC = exchangeconfigs::Handler;
  auto configs_read = r->With(u->Authorize(P::kExchangeConfigsRead));
  auto configs_write = r->With(u->Authorize(P::kExchangeConfigsWrite));
  configs_read.Get("/configs/{id}", Bound(c, &XC::FetchByID));
  configs_read.Get("/configs", Bound(c, &XC::FetchMany));
  configs_read.Get("/configs/count", Bound(c, &XC::Count));
  configs_write.With(Location("/api/exchange/configs/{loc}"))
      .Post("/configs", Bound(c, &XC::Create));
  configs_write.Patch("/configs/{id}", Bound(c, &XC::UpdateByID));
  configs_write.Delete("/configs/{id}", Bound(c, &XC::DeleteByID));
  configs_read.Get("/configs/active", Bound(c, &XC::FetchActive));
  configs_write.Put("/configs/active", Bound(c, &XC::Activate));
  // Served by the configuration handler but under a bit of its own, so identities can be granted
  // without the configurations.
  r->With(u->Authorize(P::kExchangeIdentitiesRead))
      .Get("/identities", Bound(c, &XC::FetchManyExchangeIdentities));

  auto& l = handlers_.live;
  using LD = livedata::Handler;
  // One bit covers the whole group: whoever may see tickers and candles may also see the account
  // and its positions.
  auto live = r->With(u->Authorize(P::kExchangeLiveDataRead));
  live.Get("/live/intervals", Bound(l, &LD::FetchIntervals));
  live.Get("/live/symbols", Bound(l, &LD::FetchSymbols));
  live.Get("/live/tickers", Bound(l, &LD::FetchTickers));
  live.Get("/live/candles", Bound(l, &LD::FetchCandles));
  live.Get("/live/account", Bound(l, &LD::FetchAccountInfo));
  live.Get("/live/positions", Bound(l, &LD::FetchPositions));

  auto& o = handlers_.order;
  using OR = orders::Handler;
  auto orders_read = r->With(u->Authorize(P::kExchangeOrdersRead));
  orders_read.Get("/orders/unknown", Bound(o, &OR::FetchUnknown));
  orders_read.Get("/orders/{id}", Bound(o, &OR::FetchByID));
  orders_read.Get("/orders", Bound(o, &OR::FetchMany));
  orders_read.Get("/orders/count", Bound(o, &OR::Count));
  auto orders_write = r->With(u->Authorize(P::kExchangeOrdersWrite));
  orders_write.With(Location("/api/exchange/orders/{loc}")).Post("/orders", Bound(o, &OR::Create));
  orders_write.Delete("/orders/unknown/{id}", Bound(o, &OR::DismissUnknown));
  // Uses the same pattern as Create, so the location points under /orders and not under
  // /orders/unknown, where the request was sent.
  orders_write.With(Location("/api/exchange/orders/{loc}"))
      .Post("/orders/unknown/{id}", Bound(o, &OR::RecordUnknown));
  return r;
}

}  // namespace qv::remote
