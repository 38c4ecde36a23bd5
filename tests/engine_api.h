// The HTTP API of a running engine process, as the tests of the program
// call it: JSON in and out, logged in with the root user's cookie.
#ifndef QV_TESTS_ENGINE_API_H_
#define QV_TESTS_ENGINE_API_H_

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "05_http/httpclient/client.h"

namespace qv::testing {

using json = nlohmann::json;

inline constexpr char kPassword[] = "E2e-Process-1!";
inline constexpr char kAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

struct Reply {
  int status = 0;
  json body;
  std::string raw;
  std::string cookie;
};

// The API of one running engine, logged in with a cookie.
class Api {
 public:
  explicit Api(std::string base) : base_(std::move(base)), client_(httpclient::New(10 * kSecond)) {}

  Reply Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httpclient::Request req;
    req.method = method;
    req.url = base_ + path;
    req.header.Set("User-Agent", kAgent);
    if (!cookie_.empty()) req.header.Set("Cookie", cookie_);
    if (!body.is_null()) {
      req.header.Set("Content-Type", "application/json");
      req.body = body.dump();
    }
    Reply r;
    auto res = client_->Do(req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().Text();
      return r;
    }
    r.status = res->status;
    r.raw = res->body;
    if (!res->body.empty()) r.body = json::parse(res->body, nullptr, false);
    std::string set = std::string(res->header.Get("Set-Cookie"));
    r.cookie = set.substr(0, set.find(';'));
    return r;
  }
  bool LogIn() {
    Reply r = Call("POST", "/api/auth", {{"name", "admin"}, {"password", kPassword}});
    cookie_ = r.cookie;
    return r.status == 200 && cookie_.starts_with("session=");
  }
  uint64_t Count(const std::string& path) {
    Reply r = Call("GET", path);
    return r.status == 200 ? r.body.value("count", uint64_t{0}) : 0;
  }

 private:
  std::string base_;
  std::shared_ptr<httpclient::Client> client_;
  std::string cookie_;
};

}  // namespace qv::testing

#endif  // QV_TESTS_ENGINE_API_H_
