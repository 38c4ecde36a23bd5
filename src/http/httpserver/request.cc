/*
 * Reads details out of a received request, collects the reply, and wraps handlers in middlewares.
 * The query is parsed once and cached with its error, without a lock, so one task at a time may
 * use a request.
 */
#include "http/httpserver/request.h"

#include <algorithm>

#include "util/errutil/status_error.h"
#include "util/stringutil/ascii.h"

namespace qv::httpserver {

const Values& Request::Query() const {
  if (!query_) {
    // Filled before parsing, so a malformed query is not parsed again.
    query_.emplace();
    query_err_ = ParseQueryString(raw_query, *query_);
  }
  return *query_;
}

Error Request::QueryError() const {
  // Forces the parse, since the error is unset until then.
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
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      // "keep-alive, Upgrade" yields "keep-alive", then " Upgrade", which matches once trimmed;
      // the last token empties value and ends the loop.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (stringutil::EqualFoldASCII(stringutil::TrimHTTPSpace(token), "upgrade")) return true;
    }
  }
  return false;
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

Handler Chain(std::vector<Middleware> middlewares, Handler h) {
  // Wrapping from the back turns {a, b} into a(b(h)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace qv::httpserver
