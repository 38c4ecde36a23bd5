/*
 * Turns the form values of a request into a Query and holds the strict text-to-number and
 * text-to-bool parsers that form decoding uses. ParseQuery gets its values from FormValues, lets
 * DecodeFormValues fill the declared fields, then walks the same map for the "filter-", "sort-"
 * and "omissions" keys. Failures come back as 400 errors.
 */
#include "05_http/httpserver/query.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/parse.h"
#include "05_http/httpserver/decode.h"
#include "05_http/httpserver/errors.h"
#include "05_http/httpserver/form.h"

namespace qv::httpserver {

const Error ErrUnauthorized = errutil::NewStatus(401, "unauthorized");
const Error ErrNotPermitted = errutil::NewStatus(403, "not permitted");
const Error ErrMethodNotAllowed = errutil::NewStatus(405, "");
const Error ErrInvalidJSONBody = errutil::NewStatus(400, "invalid JSON body");
const Error ErrInvalidFormData = errutil::NewStatus(400, "invalid form data");

bool ParseUnsigned(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a last digit of 5 gives
    // exactly UINT64_MAX and passes; with 6 the limit drops to 1844674407370955160 and the text is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

Result<Values> FormValues(const Request& r) {
  Values v;
  // Matching only the start of the value lets parameters such as a charset follow the media type.
  bool body_form = (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") &&
                   r.header.Get("Content-Type").starts_with("application/x-www-form-urlencoded");
  // Body values come first, as the query's values of the same key follow.
  if (body_form && ParseQueryString(r.body, v)) return Fail(ErrInvalidFormData);
  // Appends to the same map, so for a key in both places a scalar field takes the query's value
  // (the last), while a filter in ParseQuery takes the body's (the first).
  if (ParseQueryString(r.raw_query, v)) return Fail(ErrInvalidFormData);
  return v;
}

bool ParseSigned(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so "1.5" reads as 1; comparing the end
  // pointer refuses such leftovers.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The comma expression stores the value and then returns true for "recognised"; returning the
    // assignment alone would report failure here.
    if (text == f) return out = false, true;
  }
  return false;
}

bool ParseFloat(std::string_view text, double& out) {
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also reads "inf" and "nan", which isfinite refuses; "1e999" already fails as out of
  // range.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

Result<Query> ParseQuery(const Request& r) {
  auto form = FormValues(r);
  if (!form) return Fail(form.error());
  Query q;
  if (DecodeFormValues(*form, q)) return Fail(ErrInvalidFormData);

  // Ordered by priority, so "sort-2-name" and "sort-1-age" end up as age, then name, in whatever
  // order the request gives them.
  std::map<uint64_t, SortKey> sorts;
  for (const auto& [key, values] : *form) {
    std::string_view k = key;
    if (k.starts_with("filter-")) {
      std::string_view filter = k.substr(7);
      if (filter.empty()) continue;
      if (values.empty() || values.front().empty()) return Fail(ErrInvalidFilterValue);
      q.Filters[std::string(filter)] = values.front();
    } else if (k.starts_with("sort-")) {
      std::string_view rest = k.substr(5);
      // Only the first dash splits, so "sort-1-end-time" has priority 1 and the key "end-time".
      std::size_t dash = rest.find('-');
      if (dash == std::string_view::npos) continue;  // fewer than three parts
      std::string_view priority_text = rest.substr(0, dash);
      std::string_view sort_key = rest.substr(dash + 1);
      uint64_t priority = 0;
      if (!ParseUnsigned(priority_text, priority)) {
        return Fail(errutil::NewStatus(400, "invalid sort index"));
      }
      std::string_view dir = values.empty() ? std::string_view() : std::string_view(values.front());
      if (dir != "asc" && dir != "desc") {
        return Fail(errutil::NewStatus(400, "invalid sort direction"));
      }
      // Distinct form keys can share a number: "sort-1-a" and "sort-01-b" both have priority 1.
      if (sorts.contains(priority)) return Fail(errutil::NewStatus(400, "duplicate sort priority"));
      for (const auto& [p, s] : sorts) {
        if (s.Key == sort_key) return Fail(errutil::NewStatus(400, "duplicate sort key"));
      }
      sorts[priority] = SortKey{std::string(sort_key), dir == "asc"};
    } else if (k == "omissions") {
      for (const auto& v : values) q.Omissions.insert(v);
    }
  }
  for (auto& [p, s] : sorts) q.SortKeys.push_back(std::move(s));
  return q;
}

// Replaces the parser's own error with ErrInvalidJSONBody, so its details do not reach the caller.
Result<nlohmann::json> ParseFirstJSON(std::string_view body) {
  auto j = jsonutil::ParseFirst(body);
  if (!j) return Fail(ErrInvalidJSONBody);
  return j;
}

}  // namespace qv::httpserver
