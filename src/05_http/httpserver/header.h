// Header maps, form values and URL text helpers of the HTTP layer.
//
// Header keeps header fields in arrival order with case-insensitive names
// (HTTP field names are case-insensitive); a name may repeat. Values is the
// decoded form of a URL query or a form-encoded body: each key maps to its
// values in the order given.
//
// Thread safety: plain values; one owner at a time.
#ifndef QV_05_HTTP_HTTPSERVER_HEADER_H_
#define QV_05_HTTP_HTTPSERVER_HEADER_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"

namespace qv::httpserver {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name; empty when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of name, or nullopt when absent.
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Every value of name in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // As Set, taking value's buffer over instead of copying it.
  void SetOwned(std::string_view name, std::string value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of name.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  // Makes room for n fields in all, so that adding them allocates no more.
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// Form values: key -> values in the order given. Keys compare exactly.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes %XX escapes and, when plus_as_space, "+" as a blank. Fails on a
// malformed escape ("%zz", a trailing "%").
Result<std::string> Unescape(std::string_view text, bool plus_as_space);
// Escapes text for a query component (application/x-www-form-urlencoded).
std::string QueryEscape(std::string_view text);
// The standard form encoding of values: "key=value" pairs joined by "&",
// keys in ascending byte order, each key's values in the order given, all
// escaped by QueryEscape.
std::string EncodeQuery(const Values& values);

// Parses "a=1&b=2&a=3" into out (appending); "&" separates pairs, empty
// pairs are skipped and a pair without "=" has an empty value. Fails at the
// first malformed escape, keeping what came before.
Error ParseQueryString(std::string_view query, Values& out);

// The cookies of a Cookie header value, in order ("a=1; b=2").
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header_value);

}  // namespace qv::httpserver

#endif  // QV_05_HTTP_HTTPSERVER_HEADER_H_
