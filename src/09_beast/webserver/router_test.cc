/*
 * Builds router trees, serves them in-memory requests and compares the replies with what is
 * expected. Handlers echo the matched pattern and parameters into the body, while middlewares
 * leave X-Tag values, so a reply shows which route ran and which wrappers it passed through.
 * Another test compares the route listing of nested mounts.
 */
#include "09_beast/webserver/router.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::webserver {

using httpserver::Handler;
using httpserver::Middleware;
using httpserver::Request;
using httpserver::ResponseWriter;
namespace {

// Each handler answers with its name, the route pattern and the parameters.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name + " " + r.RoutePattern();
    for (const auto& [k, v] : r.params()) out += " " + k + "=" + v;
    w.Write(out);
  };
}

Middleware Tag(std::string tag) {
  return [tag](Handler next) {
    return [tag, next](ResponseWriter& w, Request& r) {
      // Adding before calling next records the outermost middleware first, as in
      // "root,auth,write".
      w.header().Add("X-Tag", tag);
      next(w, r);
    };
  };
}

struct Case {
  std::string method;
  std::string path;
  int status;
  std::string body;
  std::string tags;
};

TEST(RouterTest, RoutesMountsAndFallbacks) {
  Router root;
  root.Use(Tag("root"));
  root.NotFound([](ResponseWriter& w, Request&) {
    w.WriteHeader(404);
    w.Write("nf");
  });
  root.MethodNotAllowed([](ResponseWriter& w, Request&) {
    w.WriteHeader(405);
    w.Write("mna");
  });
  // This takes any method on paths outside "/api", so the 404 cases below have to come from inside
  // the mount.
  root.Handle("", "/*", Named("files"));
  root.Get("/api/version", Named("version"));

  auto users = std::make_shared<Router>();
  // Answers the bare mount prefix: "/api/users" reports the pattern "/api/users/", with a trailing
  // slash.
  users->Get("/", Named("list"));
  users->Get("/count", Named("count"));
  users->Get("/{id}", Named("byid"));
  // Shares its pattern with the GET above, yet only DELETE gets the "write" tag.
  users->With(Tag("write")).Delete("/{id}", Named("del"));
  users->Get("/{id}/items/{item}", Named("item"));

  auto api = std::make_shared<Router>();
  // The tag wraps the whole mount, fallbacks included: PUT "/api/users/abc" is answered by root's
  // 405 handler but still carries "root,auth".
  api->With(Tag("auth")).Mount("/users", users);
  root.Mount("/api", api);

  std::vector<Case> cases = {
      {"GET", "/", 200, "files /* *=", "root"},
      {"GET", "/assets/x.js", 200, "files /* *=assets/x.js", "root"},
      {"POST", "/index.html", 200, "files /* *=index.html", "root"},
      {"GET", "/api/version", 200, "version /api/version", "root"},
      {"GET", "/api/users", 200, "list /api/users/", "root,auth"},
      {"GET", "/api/users/count", 200, "count /api/users/count", "root,auth"},
      {"GET", "/api/users/abc", 200, "byid /api/users/{id} id=abc", "root,auth"},
      {"DELETE", "/api/users/abc", 200, "del /api/users/{id} id=abc", "root,auth,write"},
      {"GET", "/api/users/7/items/9", 200, "item /api/users/{id}/items/{item} id=7 item=9",
       "root,auth"},
      {"PUT", "/api/users/abc", 405, "mna", "root,auth"},
      {"GET", "/api/users/a/b", 404, "nf", "root,auth"},
      {"GET", "/api/nothing", 404, "nf", "root"},
      // The literal route lacks POST, so the mount's catch-all takes it.
      {"POST", "/api/version", 404, "nf", "root"},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    ResponseWriter w;
    root.ServeHTTP(w, r);
    std::string tags;
    for (auto v : w.header().Values("X-Tag")) {
      if (!tags.empty()) tags += ',';
      tags += v;
    }
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
    EXPECT_EQ(tags, c.tags) << c.method << " " << c.path;
  }
}

TEST(RouterTest, DefaultsWithoutFallbackHandlers) {
  Router root;
  root.Get("/a", Named("a"));
  // Only the status is compared, so the default replies' text may change freely.
  for (auto [method, path, status] : {std::tuple{"GET", "/b", 404}, {"PUT", "/a", 405}}) {
    Request r;
    r.method = method;
    r.path = path;
    ResponseWriter w;
    root.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), status) << path;
  }
}

TEST(RouterTest, RoutesListsEveryRouteUnderItsMounts) {
  Router root;
  root.Get("/", Named("home"));
  root.Handle("", "/files/*", Named("files"));
  auto api = std::make_shared<Router>();
  api->Post("/auth", Named("login"));
  auto inner = std::make_shared<Router>();
  inner->Patch("/users/{id}", Named("user"));
  inner->With(Tag("t")).Delete("/users/{id}", Named("drop"));
  // Mounting at "/" adds no segment, so "/users/{id}" is listed as "/api/users/{id}".
  api->With(Tag("auth")).Mount("/", inner);
  root.Mount("/api", api);
  std::vector<std::string> got;
  for (const RouteInfo& r : root.Routes()) got.push_back(r.method + " " + r.pattern);
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {" /files/*", "DELETE /api/users/{id}", "GET /",
                                         "PATCH /api/users/{id}", "POST /api/auth"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv::webserver
