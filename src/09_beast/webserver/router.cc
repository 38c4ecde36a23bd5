/*
 * Routes a request by walking a tree of path segments and calling the handler stored at the node
 * it reaches. Registering a pattern adds nodes to the tree, and a mounted router hangs below a
 * catch-all node, from where it routes the remaining path itself. A request first passes the
 * router's own middlewares, which may still change the path, and is matched only after them. When
 * nothing matches, a second search that ignores the method separates 405 from 404, and handlers
 * for both are looked up from the router towards its parents.
 */
#include "09_beast/webserver/router.h"

#include <boost/container/small_vector.hpp>
#include <functional>
#include <map>

namespace qv::webserver {

using httpserver::Chain;
using httpserver::Handler;
using httpserver::Middleware;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace router_internal {
// One position in the tree. Its children are tried as literal, param and catch_all, and a node can
// have handlers and children at once: "/a" and "/a/b" share the node for "a".
struct Node {
  // The transparent comparison lets a string_view be looked up without building a string for each
  // segment of a request.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  // Names the segment matched by the param child, so it belongs to the parent. There is one such
  // child per node, hence one name per position.
  std::string param_name;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catch_all;
  std::map<std::string, Handler, std::less<>> methods;
  Handler any;
  std::string pattern;
  bool mount = false;  // a mounted router, which routes the rest itself
  std::string mount_base;
  const Router* sub = nullptr;  // the mounted router, on its catch-all node

  bool HasHandlers() const { return any || !methods.empty(); }
  // The handler for method (any when the method has none of its own); with
  // any_method, any stands for every handler of the node, only to tell 405
  // from 404.
  const Handler* Target(std::string_view method, bool any_method) const {
    // The pointer returned here only signals that the node has some handler. The function behind
    // it may be empty, so it must not be called.
    if (any_method) return HasHandlers() ? &any : nullptr;
    auto it = methods.find(method);
    if (it != methods.end()) return &it->second;
    return any ? &any : nullptr;
  }
};
}  // namespace router_internal

using router_internal::Node;

namespace {

// A path's segments; routed paths are short, so they stay off the heap.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Drops one leading slash and cuts at the others: "/a/b" gives "a" and "b", "/a/" gives "a" and an
// empty segment, and "/" gives one empty segment. The result is never empty. The pieces point into
// path, which must outlive them.
Segments Split(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The result of a search. The strings are copies, while handler and node point into the router's
// tree.
struct Match {
  const Handler* handler = nullptr;
  const Node* node = nullptr;
  std::string rest;  // what the catch-all matched
  std::vector<std::pair<std::string, std::string>> params;
};

// Depth-first search: literal, then parameter, then catch-all. With
// any_method the first node with handlers counts (to tell 405 from 404).
bool Find(const Node& n, const Segments& segs, std::size_t i, std::string_view method,
          bool any_method, Match& m) {
  if (i == segs.size()) {
    const Handler* h = n.Target(method, any_method);
    if (!h) return false;
    m.handler = h;
    m.node = &n;
    return true;
  }
  std::string_view seg = segs[i];
  if (auto it = n.literal.find(seg); it != n.literal.end()) {
    // A failed branch is no final answer: with GET on "/users/me" and DELETE on "/users/{id}", a
    // DELETE of "/users/me" goes on to the parameter.
    if (Find(*it->second, segs, i + 1, method, any_method, m)) return true;
  }
  // An empty segment is no parameter value, so "/users/" does not match "/users/{id}".
  if (n.param && !seg.empty()) {
    m.params.emplace_back(n.param_name, std::string(seg));
    if (Find(*n.param, segs, i + 1, method, any_method, m)) return true;
    // Takes back the value recorded before the failed branch, so that the result only has
    // parameters of the route that matched.
    m.params.pop_back();
  }
  if (n.catch_all) {
    const Node& c = *n.catch_all;
    const Handler* h = c.Target(method, any_method);
    if (h) {
      std::string rest;
      for (std::size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest.append(segs[j]);
      }
      // A mount point is no route of its own, so it adds no "*" parameter; its rest becomes the
      // path of the mounted router.
      if (!c.mount) m.params.emplace_back("*", rest);
      m.rest = std::move(rest);
      m.handler = h;
      m.node = &c;
      return true;
    }
  }
  return false;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) { Rebuild(); }
Router::~Router() = default;

void Router::Rebuild() {
  // The finished chain is kept, so requests do not build it anew. The last handler holds this
  // router's address and is therefore tied to this object.
  chain_ = Chain(mws_, [this](ResponseWriter& w, Request& r) { Route(w, r); });
}

namespace {
// Appends every route below n to out, with an empty method for handlers that take any. Mount nodes
// are not listed themselves: the one that knows its router passes it to sub_routes, and the one
// for the bare prefix is skipped, so mounted routes appear once.
void CollectRoutes(const Node& n, std::string_view prefix, std::vector<RouteInfo>& out,
                   const std::function<void(const Router&, std::string_view)>& sub_routes) {
  if (n.sub) {
    sub_routes(*n.sub, n.mount_base);
  } else if (!n.mount) {
    std::string pattern = std::string(prefix) + n.pattern;
    if (n.any) out.push_back({"", pattern});
    for (const auto& [method, h] : n.methods) out.push_back({method, pattern});
  }
  for (const auto& [seg, child] : n.literal) CollectRoutes(*child, prefix, out, sub_routes);
  if (n.param) CollectRoutes(*n.param, prefix, out, sub_routes);
  if (n.catch_all) CollectRoutes(*n.catch_all, prefix, out, sub_routes);
}
}  // namespace

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  std::function<void(const Router&, std::string_view)> sub_routes;
  std::vector<std::string> prefixes;  // the prefixes of the routers being walked
  prefixes.emplace_back();
  sub_routes = [&](const Router& sub, std::string_view base) {
    prefixes.push_back(prefixes.back() + std::string(base));
    CollectRoutes(*sub.root_, prefixes.back(), out, sub_routes);
    prefixes.pop_back();
  };
  CollectRoutes(*root_, "", out, sub_routes);
  return out;
}

void Router::Use(Middleware m) {
  mws_.push_back(std::move(m));
  // The chain was built from the old list, so a new middleware has no effect until it is rebuilt.
  // It then applies to routes registered earlier as well.
  Rebuild();
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  Add(method, pattern, httpserver::WithBody(std::move(h)), std::string_view());
}

// Walks the tree along pattern, creating nodes as needed, and stores h at the end. An empty method
// means any method. Registering the same method and pattern again replaces the handler.
void Router::Add(std::string_view method, std::string_view pattern, Handler h,
                 std::string_view mount_base) {
  Node* n = root_.get();
  for (std::string_view seg : Split(pattern)) {
    if (seg == "*") {
      if (!n->catch_all) n->catch_all = std::make_unique<Node>();
      n = n->catch_all.get();
      // A catch-all ends the pattern; segments after it are ignored.
      break;
    }
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      // The first pattern to use this position decides the name: after "/a/{x}", the pattern
      // "/a/{y}/b" also reports its value as "x".
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(seg.substr(1, seg.size() - 2));
      }
      n = n->param.get();
      continue;
    }
    auto it = n->literal.find(seg);
    if (it == n->literal.end()) {
      it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    n = it->second.get();
  }
  n->pattern = std::string(pattern);
  // A null view means an ordinary route, while an empty view that is not null means a mount at the
  // root. Callers must keep the two apart.
  n->mount = mount_base.data() != nullptr;
  n->mount_base = std::string(mount_base);
  if (method.empty()) {
    n->any = std::move(h);
  } else {
    n->methods[std::string(method)] = std::move(h);
  }
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  MountChained(prefix, std::move(sub), {});
}

void Router::MountChained(std::string_view prefix, std::shared_ptr<Router> sub,
                          const std::vector<Middleware>& mws) {
  // Lets the mounted router fall back on this one's handlers for 404 and 405. The pointer is not
  // owning; ownership runs the other way, through subs_, which also keeps the raw pointer in the
  // handler valid.
  sub->parent_ = this;
  Router* raw = sub.get();
  subs_.push_back(std::move(sub));
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  Handler h = Chain(mws, [raw](ResponseWriter& w, Request& r) { raw->ServeHTTP(w, r); });
  std::string_view b = base.empty() ? std::string_view("", 0) : std::string_view(base);
  Add("", base + "/*", h, b);
  // The catch-all node just added names the mounted router, for Routes.
  const std::string catch_all = base + "/*";
  Node* n = root_.get();
  for (std::string_view seg : Split(catch_all)) {
    if (seg == "*") {
      n = n->catch_all.get();
      break;
    }
    n = seg.size() >= 2 && seg.front() == '{' ? n->param.get() : n->literal.find(seg)->second.get();
  }
  n->sub = raw;
  Add("", base.empty() ? "/" : base, std::move(h), b);
}

void Router::Mount(std::string_view prefix, Handler h) {
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The catch-all pattern needs at least one segment, so the bare prefix gets a route of its own.
  // An empty base needs none, since "/" already splits into one empty segment. Both are ordinary
  // routes: the path is not shortened for h.
  Handle("", base + "/*", h);
  if (!base.empty()) Handle("", base, std::move(h));
}

void Router::NotFound(Handler h) { not_found_ = std::move(h); }
void Router::MethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }

// The nearest handler wins, starting with this router itself. Null means no router up to the
// outermost has one, and Route then sends the bare status.
const Handler* Router::FindNotFound() const {
  for (const Router* r = this; r; r = r->parent_) {
    if (r->not_found_) return &r->not_found_;
  }
  return nullptr;
}

const Handler* Router::FindMethodNotAllowed() const {
  for (const Router* r = this; r; r = r->parent_) {
    if (r->method_not_allowed_) return &r->method_not_allowed_;
  }
  return nullptr;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { chain_(w, r); }

// Holds a plain pointer to this router, which must outlive the handler.
Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Router::Route(ResponseWriter& w, Request& r) const {
  Segments segs = Split(r.RoutePath());
  Match m;
  if (Find(*root_, segs, 0, r.method, false, m)) {
    // Appended rather than replaced: with mounted routers, the outer router's parameters are
    // already in the list when the inner one adds its own.
    for (auto& p : m.params) r.params().push_back(std::move(p));
    if (m.node->mount) {
      // The sub-router routes the rest of the path and adds its own pattern.
      r.SetRoutePath("/" + m.rest);
      // For "/api/users/7" with a router mounted at "/api", the rest is "users/7" and the inner
      // router sees "/users/7". If it matches "/users/{id}" there, the pattern grows from "/api"
      // to "/api/users/{id}". A miss in the inner router is final; this one tries no further
      // routes.
      r.route_pattern() += m.node->mount_base;
    } else {
      r.route_pattern() += m.node->pattern;
    }
    (*m.handler)(w, r);
    return;
  }
  // A fresh result, because the failed search above may not be reused. Some node fits the path but
  // not the method, so the answer is 405.
  Match any;
  if (Find(*root_, segs, 0, r.method, true, any)) {
    if (const Handler* h = FindMethodNotAllowed()) return (*h)(w, r);
    w.WriteHeader(405);
    return;
  }
  if (const Handler* h = FindNotFound()) return (*h)(w, r);
  w.WriteHeader(404);
}

// Returns a new group with one more middleware and leaves this one unchanged, so several groups
// can branch off the same start.
RouteGroup RouteGroup::With(Middleware m) const {
  std::vector<Middleware> mws = mws_;
  mws.push_back(std::move(m));
  return RouteGroup(router_, std::move(mws));
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler h) const {
  // The body is read inside the group's middlewares: a request they refuse
  // is never read.
  router_->Add(method, pattern, Chain(mws_, httpserver::WithBody(std::move(h))),
               std::string_view());
}

// The group's middlewares run before the mounted router, and so before that router's own.
void RouteGroup::Mount(std::string_view prefix, std::shared_ptr<Router> sub) const {
  router_->MountChained(prefix, std::move(sub), mws_);
}

}  // namespace qv::webserver
