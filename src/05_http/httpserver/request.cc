/*
 * Holds one HTTP exchange in memory: the request's query is parsed lazily and cached, and the
 * reply is collected until the server sends it. Handlers are plain functions, and a middleware
 * returns a new one around the next. Limits and the pending flag must be set by outer layers
 * before WithBody runs, because it calls ReadBody ahead of the handler. Both Reset methods ready
 * their objects for the next exchange.
 */
#include "05_http/httpserver/request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"

namespace qv::httpserver {

const Values& Request::Query() const {
  // query_ is filled even when parsing fails, so the text is parsed once; later changes to
  // raw_query go unseen until Reset.
  if (!query_) {
    query_.emplace();
    query_err_ = ParseQueryString(raw_query, *query_);
  }
  return *query_;
}

Error Request::QueryError() const {
  // Called for its effect: query_err_ is only set by the parse.
  Query();
  return query_err_;
}

Result<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view value : header.Values("Cookie")) {
    for (auto& [n, v] : ParseCookies(value)) {
      if (n == name) return std::move(v);
    }
  }
  return Fail(errutil::ErrNoCookie);
}

std::string_view Request::Param(std::string_view name) const {
  // The innermost router's parameters come last; let them win.
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

bool Request::IsUpgrade() const {
  if (!header.Has("Upgrade")) return false;
  for (std::string_view value : header.Values("Connection")) {
    // For "keep-alive, Upgrade" the first pass takes keep-alive and leaves " Upgrade"; the second
    // finds no comma, so the rest is the token and value becomes empty.
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (stringutil::EqualFoldASCII(stringutil::TrimHTTPSpace(token), "upgrade")) return true;
    }
  }
  return false;
}

Error Request::ReadBody() {
  if (!body_pending_) return Error();
  if (!exchange_) return errutil::NewPlain(400);
  Error err = exchange_->ReadBody(*this, body_limit);
  if (!err) body_pending_ = false;
  return err;
}

void Request::Reset() {
  method.clear();
  target.clear();
  path.clear();
  raw_query.clear();
  header.clear();
  body.clear();
  remote_addr.clear();
  host.clear();
  ctx = Context();
  body_limit = 0;
  query_.reset();
  query_err_ = Error();
  params_.clear();
  route_pattern_.clear();
  route_path_.reset();
  exchange_ = nullptr;
  body_pending_ = false;
}

void ResponseWriter::Reset() {
  header_.clear();
  // A large reply's buffer is not kept for the small ones that follow.
  constexpr std::size_t kKeptBodyBytes = 16 << 10;
  // clear keeps the capacity, so a buffer above 16384 bytes is swapped with an empty string to
  // free it.
  if (body_.capacity() > kKeptBodyBytes) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  status_ = 200;
  written_ = false;
  hijacked_ = false;
}

void ResponseWriter::WriteHeader(int code) {
  if (written_) return;
  written_ = true;
  status_ = code;
}

void ResponseWriter::Write(std::string_view data) {
  if (!written_) WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::WriteOwned(std::string data) {
  if (!written_) WriteHeader(200);
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

Handler Chain(std::vector<Middleware> middlewares, Handler h) {
  // Wrapping runs backwards: for {A, B} h becomes B(h), then A(B(h)), so A sees the request first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Middleware BodyLimit(std::size_t limit) {
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](ResponseWriter& w, Request& r) {
      // min lets nested limits only tighten: 1000 from the server, then 100, then 500 leaves 100.
      r.body_limit = std::min(r.body_limit, limit);
      next(w, r);
    };
  };
}

Middleware SkipBody() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      r.set_body_pending(false);
      next(w, r);
    };
  };
}

Handler WithBody(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (Error err = r.ReadBody()) {
      int code = errutil::Code(err);
      // A code below 400 would make the failed read look like a success to the client.
      if (code < 400) code = 400;
      nlohmann::ordered_json body{{"message", errutil::LowerStatusText(code)}};
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(code);
      w.Write(body.dump());
      return;
    }
    h(w, r);
  };
}

}  // namespace qv::httpserver
