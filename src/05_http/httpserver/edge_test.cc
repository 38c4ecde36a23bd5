/*
 * Tests the request helpers, partly through a real server on loopback and partly on plain Request
 * and Header objects. Fixture tests register routes on the router first, then call Serve, then
 * send raw HTTP/1.1 requests with Call. The timeout tests copy the request's context out of the
 * handler to see how it ended after the reply.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "01_vocab/base/ids.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/extract.h"
#include "05_http/httpserver/location.h"
#include "05_http/httpserver/timeout.h"
#include "09_beast/webserver/router.h"
#include "09_beast/webserver/server.h"
#include "09_beast/webserver/test_client.h"

namespace qv::httpserver {
namespace {

using webserver::Router;
using webserver::Server;
using webserver::ServerOptions;
using webserver::testing::Exchange;

// A router served on loopback.
class EdgeTest : public ::testing::Test {
 protected:
  // Builds the server from the router, so the tests add their routes before this. The ASSERT ends
  // just this function when Listen fails, not the calling test.
  void Serve() {
    ServerOptions opts;
    opts.host = "127.0.0.1";
    server_ = std::make_unique<Server>(opts, router_.AsHandler());
    ASSERT_FALSE(server_->Listen());
  }
  webserver::testing::RawResponse Call(std::string_view method, std::string_view target,
                                       std::string_view body = "") {
    // Content-Length is written even for an empty body, so the server knows where the request
    // ends.
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + std::string(body);
    return Exchange(server_->Port(), req);
  }

  // Members are destroyed in reverse order, so the server goes before the router whose handler it
  // was given.
  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(EdgeTest, LocationTemplates) {
  auto created = router_.With(Location("/api/users/{loc}"));
  created.Post("/users", [](ResponseWriter& w, Request& r) {
    // The query selects the outcome: "/users?fail" takes the error path through the same route and
    // the same template.
    int code = r.raw_query == "fail" ? 400 : 201;
    LocationHeader("abc")(w.header(), code);
    w.WriteHeader(code);
  });
  created.Put("/users", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });  // never fills
  router_.With(Location("/fixed")).Get("/fixed", [](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
  });
  router_.With(Location("")).Get("/none", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  Serve();

  // Repeated because filling the template in place would make the first request spoil the next;
  // all three must give the same Location.
  for (int i = 0; i < 3; ++i) {  // the pattern is never changed by a request
    auto res = Call("POST", "/users");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.Header("location"), "/api/users/abc");
  }
  // The template is removed in two ways: here by the 400 passed to LocationHeader, and in the PUT
  // case by the middleware after a handler that did not fill it.
  EXPECT_FALSE(Call("POST", "/users?fail").HasHeader("location"));
  EXPECT_FALSE(Call("PUT", "/users").HasHeader("location"));
  EXPECT_EQ(Call("GET", "/fixed").Header("location"), "/fixed");
  EXPECT_FALSE(Call("GET", "/none").HasHeader("location"));
}

TEST(LocationTest, ProcessLocation) {
  Header h;
  // Two placeholders show that the replacement goes on after the first one.
  h.Set("Location", "template:/a/{loc}/b/{loc}");
  ProcessLocation(h, "x");
  EXPECT_EQ(h.Get("Location"), "/a/x/b/x");
  ProcessLocation(h, "y");  // no longer a template: set as it is
  EXPECT_EQ(h.Get("Location"), "y");
  h.Set("Location", "template:/a/{loc}");
  LocationHeader("id")(h, 404);
  EXPECT_FALSE(h.Has("Location"));
}

TEST_F(EdgeTest, TimeoutEndsTheRequestContext) {
  router_.With(Timeout(20 * kMillisecond)).Get("/slow", [](ResponseWriter& w, Request& r) {
    // Blocks until the 20 ms deadline ends the context. If Timeout set no deadline, this handler
    // would not get past this line by it.
    r.ctx.WaitDone();
    w.WriteHeader(504);
    w.Write(r.ctx.Err().Text());
  });
  Context seen;
  router_.With(Timeout(kHour)).Get("/fast", [&](ResponseWriter& w, Request& r) {
    seen = r.ctx;
    w.Write(r.ctx.Deadline() ? "deadline" : "none");
  });
  Serve();
  auto slow = Call("GET", "/slow");
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, "context deadline exceeded");
  EXPECT_EQ(Call("GET", "/fast").body, "deadline");
  // The deadline was an hour away, so a finished context with ErrCanceled can come only from the
  // release on return, not from the time running out.
  EXPECT_TRUE(seen.Done());  // released when the handler returned
  EXPECT_EQ(seen.Err(), ErrCanceled);
}

// The deadline is the earliest of every Timeout on the way, whether the
// server's own context takes it or a middleware gave the request another
// context first; inline (on the I/O thread) or on the pool alike.
TEST(EdgeTimeoutTest, EarliestDeadlineWinsWhereverItIsSet) {
  // Static, so that the lambda below can use it with an empty capture list; a plain local would
  // have to be captured.
  static const ContextKey<std::string> kName;
  Middleware named = [](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) {
      // Replaces the request's context with a derived one, which is the case where Timeout meets a
      // context other than the server's own.
      r.ctx = WithValue(r.ctx, kName, std::string("named"));
      next(w, r);
    };
  };
  // Waits for the end when the deadline is near, and tells how far it was
  // and why the context ended.
  std::mutex mu;
  // Together with mu it is declared outside the loop over servers, because the handler refers to
  // both and must not outlive them.
  Context seen;  // guarded by mu
  auto last_seen = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  // Describes the request's context in the body: how far off the deadline is, why the context
  // ended, and the name if one was set. Each route uses this same handler, so the bodies differ by
  // the middlewares alone.
  Handler report = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r.ctx;
    }
    std::optional<SteadyTime> d = r.ctx.Deadline();
    if (!d) return w.Write("none");
    Duration left = *d - std::chrono::steady_clock::now();
    // The limits are wide apart to allow for time already spent: an hour's deadline leaves nearly
    // 60 minutes, well above 30, and a 20 ms one leaves 20 ms or less, even below zero. Anything
    // between gives "?" and matches no case.
    std::string out = left > 30 * kMinute ? "hour" : left <= 20 * kMillisecond ? "short" : "?";
    if (out == "short") {
      r.ctx.WaitDone();
      out += " " + r.ctx.Err().Text();
    }
    if (const std::string* name = r.ctx.Value(kName)) out += " " + *name;
    w.Write(out);
  };
  struct Case {
    std::string path;
    std::vector<Middleware> mws;
    std::string body;
  };
  // The pairs come in both orders: the shorter deadline must win whether it is set first or
  // second, and the name and the deadline must both survive whichever middleware comes first.
  const std::vector<Case> cases = {
      {"/hour", {Timeout(kHour)}, "hour"},
      {"/hour-then-short",
       {Timeout(kHour), Timeout(20 * kMillisecond)},
       "short context deadline exceeded"},
      {"/short-then-hour",
       {Timeout(20 * kMillisecond), Timeout(kHour)},
       "short context deadline exceeded"},
      {"/named-short",
       {named, Timeout(20 * kMillisecond)},
       "short context deadline exceeded named"},
      {"/short-named",
       {Timeout(20 * kMillisecond), named},
       "short context deadline exceeded named"},
      {"/none", {}, "none"},
  };
  // Everything is built anew for each pass, since the choice between pool and I/O thread is made
  // in the options given to the server.
  for (bool inline_run : {false, true}) {
    SCOPED_TRACE(inline_run ? "inline" : "pool");
    Router router;
    for (const Case& c : cases) router.Get(c.path, Chain(c.mws, report));
    ServerOptions opts;
    opts.host = "127.0.0.1";
    if (inline_run) opts.run_inline = [](const Request&) { return true; };
    Server server(opts, router.AsHandler());
    ASSERT_FALSE(server.Listen());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto res = Exchange(server.Port(), "GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, c.body);
      // Released when the handler returned, however it ended.
      Context ctx = last_seen();
      EXPECT_TRUE(ctx.Done());
      // The short cases are left out because their context already ended with the deadline error,
      // which the body has shown. For the others nothing but the release can have ended it.
      if (c.body == "hour" || c.body == "none") {
        EXPECT_EQ(ctx.Err(), ErrCanceled);
      }
    }
  }
}

struct Target {
  std::string name;
  int count = 0;
};
// DecodeJSON finds this by argument-dependent lookup, so it must stay in the namespace of Target.
// Unknown members are ignored and a missing count keeps its old value. Fields are written as they
// are checked, so {"name":"a","count":"2"} fails with name already set.
Error FromJSON(const nlohmann::json& j, Target& t) {
  if (!j.is_object()) return NewError("not an object");
  auto n = j.find("name");
  if (n == j.end() || !n->is_string()) return NewError("no name");
  t.name = n->get<std::string>();
  if (auto c = j.find("count"); c != j.end()) {
    if (!c->is_number_integer()) return NewError("bad count");
    t.count = c->get<int>();
  }
  return Error();
}

TEST(DecodeTest, DecodeJSON) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The failing bodies come in two groups: four that hold no complete JSON value, and three that
  // parse but that FromJSON refuses. Both must end in the same error, whatever text FromJSON gave.
  std::vector<Case> cases = {
      {R"({"name":"a","count":2,"extra":true})", true},
      {R"( {"name":"a"} trailing garbage)", true},  // only the first value is read
      {"", false},
      {"   ", false},
      {"{\"name\":", false},
      {"not json", false},
      {R"(["name"])", false},
      {R"({"name":5})", false},
      {R"({"name":"a","count":"2"})", false},
  };
  for (const Case& c : cases) {
    Request r;
    r.body = c.body;
    Target t;
    Error err = DecodeJSON(r, t);
    // An Error is true when it holds a failure, so !err is compared with ok.
    EXPECT_EQ(!err, c.ok) << c.body;
    if (err) {
      EXPECT_EQ(err, ErrInvalidJSONBody) << c.body;
    }
  }
  // Through the JSON library's own conversion.
  Request r;
  r.body = R"({"a":[1,2]})";
  // A map has no FromJSON of its own, so this takes the other branch of DecodeJSON, where a
  // mismatch shows up as an exception.
  std::map<std::string, std::vector<int>> m;
  EXPECT_FALSE(DecodeJSON(r, m));
  EXPECT_EQ(m["a"].size(), 2u);
  r.body = R"({"a":"x"})";
  // A string cannot become a vector of int; the library throws, and the caller must still see the
  // ordinary error.
  EXPECT_EQ(DecodeJSON(r, m), ErrInvalidJSONBody);
}

TEST(ExtractTest, ParamsIdsAndSessions) {
  std::string id = NewSortableID();
  Request r;
  r.params() = {{"id", id}, {"name", "x"}, {"empty", ""}};
  EXPECT_EQ(*ExtractParam(r, "name"), "x");
  EXPECT_EQ(ExtractParam(r, "empty").error().Text(), "invalid empty parameter");
  EXPECT_EQ(ExtractParam(r, "missing").error().Text(), "invalid missing parameter");
  EXPECT_EQ(*ExtractTargetID(r), id);
  // Built from a good ID: one character short, one too many, then a text of the letter z alone and
  // an empty one.
  for (std::string bad : {id.substr(1), id + "a", std::string(20, 'z'), std::string()}) {
    Request b;
    b.params() = {{"id", bad}};
    auto got = ExtractTargetID(b);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "invalid id");
    EXPECT_EQ(errutil::Code(got.error()), 400);
  }

  // Three steps towards a valid session: none in the context, one whose user_key has the wrong
  // form, and one with a real ID. The first two must give the same error.
  EXPECT_EQ(ExtractSession(Context()).error(), ErrUnauthorized);
  auto s = std::make_shared<sessionstore::LoginSession>();
  s->user_key = "not an id";
  EXPECT_EQ(ExtractSession(WithSession(Context(), s)).error(), ErrUnauthorized);
  s->user_key = id;
  auto info = ExtractSession(WithSession(Context(), s));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user_id, id);
  // Compares the pointers, so the session handed back must be the same object and not a copy.
  EXPECT_EQ(info->session, s);
}

}  // namespace
}  // namespace qv::httpserver
