// A small request router with route patterns and middlewares.
//
// Patterns are paths of literal segments, parameter segments "{name}" and an
// optional final catch-all "*" ("/api/users/{id}", "/assets/*"). A literal
// segment wins over a parameter, a parameter over the catch-all. A path that
// matches no route goes to the not-found handler; a path whose route has no
// handler for the method goes to the method-not-allowed handler. Mounted
// routers inherit both when they have none of their own.
//
// Middlewares added with Use wrap everything the router serves (its routes,
// mounts and the not-found answers); With gives a group of routes with extra
// middlewares around each of them, for permission checks and the like.
//
// A body the server left unread (ServerOptions::defer_body) is read right
// before a route's handler, inside all of its middlewares
// (httpserver::WithBody); not-found and method-not-allowed answers leave
// it unread.
//
// Thread safety: build the router before serving; serving only reads it and
// may run on any number of threads.
#ifndef QV_09_BEAST_WEBSERVER_ROUTER_H_
#define QV_09_BEAST_WEBSERVER_ROUTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "05_http/httpserver/request.h"

namespace qv::webserver {

class Router;

// One registered route: its method ("" for every method) and its whole
// pattern from the outermost router ("/api/users/{id}").
struct RouteInfo {
  std::string method;
  std::string pattern;
};

namespace router_internal {
struct Node;
}

// Routes registered with extra middlewares around each handler.
class RouteGroup {
 public:
  RouteGroup With(httpserver::Middleware m) const;
  // method "" matches every method.
  void Handle(std::string_view method, std::string_view pattern, httpserver::Handler h) const;
  void Get(std::string_view pattern, httpserver::Handler h) const {
    Handle("GET", pattern, std::move(h));
  }
  void Post(std::string_view pattern, httpserver::Handler h) const {
    Handle("POST", pattern, std::move(h));
  }
  void Put(std::string_view pattern, httpserver::Handler h) const {
    Handle("PUT", pattern, std::move(h));
  }
  void Patch(std::string_view pattern, httpserver::Handler h) const {
    Handle("PATCH", pattern, std::move(h));
  }
  void Delete(std::string_view pattern, httpserver::Handler h) const {
    Handle("DELETE", pattern, std::move(h));
  }
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub) const;

 private:
  friend class Router;
  RouteGroup(Router* r, std::vector<httpserver::Middleware> mws)
      : router_(r), mws_(std::move(mws)) {}
  Router* router_;
  std::vector<httpserver::Middleware> mws_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(httpserver::Middleware m);
  RouteGroup With(httpserver::Middleware m) { return RouteGroup(this, {std::move(m)}); }

  // method "" matches every method.
  void Handle(std::string_view method, std::string_view pattern, httpserver::Handler h);
  void Get(std::string_view pattern, httpserver::Handler h) {
    Handle("GET", pattern, std::move(h));
  }
  void Post(std::string_view pattern, httpserver::Handler h) {
    Handle("POST", pattern, std::move(h));
  }
  void Put(std::string_view pattern, httpserver::Handler h) {
    Handle("PUT", pattern, std::move(h));
  }
  void Patch(std::string_view pattern, httpserver::Handler h) {
    Handle("PATCH", pattern, std::move(h));
  }
  void Delete(std::string_view pattern, httpserver::Handler h) {
    Handle("DELETE", pattern, std::move(h));
  }

  // Serves prefix and everything below it with sub; sub routes the rest of
  // the path ("/api" + "/users" for "/api/users").
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);
  // Serves prefix and everything below it with h (for every method).
  void Mount(std::string_view prefix, httpserver::Handler h);

  void NotFound(httpserver::Handler h);
  void MethodNotAllowed(httpserver::Handler h);

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  // Every route, those of mounted routers under their prefixes, in pattern
  // order; mounts themselves are not listed.
  std::vector<RouteInfo> Routes() const;
  // The router as a handler; it stays valid while the router lives.
  httpserver::Handler AsHandler() const;

 private:
  friend class RouteGroup;
  using Node = router_internal::Node;
  void Route(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  // mount_base: the prefix of a mounted router; a null view for a route.
  void Add(std::string_view method, std::string_view pattern, httpserver::Handler h,
           std::string_view mount_base);
  void MountChained(std::string_view prefix, std::shared_ptr<Router> sub,
                    const std::vector<httpserver::Middleware>& mws);
  void Rebuild();
  const httpserver::Handler* FindNotFound() const;
  const httpserver::Handler* FindMethodNotAllowed() const;

  std::unique_ptr<Node> root_;
  std::vector<httpserver::Middleware> mws_;
  httpserver::Handler chain_;
  httpserver::Handler not_found_;
  httpserver::Handler method_not_allowed_;
  const Router* parent_ = nullptr;
  std::vector<std::shared_ptr<Router>> subs_;
};

}  // namespace qv::webserver

#endif  // QV_09_BEAST_WEBSERVER_ROUTER_H_
