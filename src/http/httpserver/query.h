// The list query of every list endpoint: paging, filters, sort keys and
// omissions. Stores decide which filter keys, sort keys and omission names
// they know, and refuse unknown ones with ErrInvalidFilterKey and
// ErrInvalidSortKey.
#ifndef QV_HTTP_HTTPSERVER_QUERY_H_
#define QV_HTTP_HTTPSERVER_QUERY_H_

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "util/record/record.h"

namespace qv::httpserver {
class Request;
}

namespace qv::httpserver {

struct SortKey {
  std::string Key;
  bool Asc = false;

  friend bool operator==(const SortKey&, const SortKey&) = default;
};

struct Query {
  uint64_t Limit = 0;  // rows per page, at least 1
  uint64_t Page = 0;   // 1-based
  std::map<std::string, std::string> Filters;
  std::vector<SortKey> SortKeys;  // most significant first
  std::set<std::string> Omissions;

  // 400 "invalid limit" when Limit is 0, else 400 "invalid page" when Page is 0.
  Error Validate() const;

  // The form keys of Limit and Page; ParseQuery reads the rest. The JSON
  // form is not plain (omissions become an object), so to_json writes it.
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Limit", "", &Query::Limit).Form("limit"),
                     record::FieldDecl("Page", "", &Query::Page).Form("page"));

  friend bool operator==(const Query&, const Query&) = default;
};

// {"limit","page","filters","sort_keys","omissions"}; empty collections are
// left out, omissions are written as an object of empty objects.
void to_json(nlohmann::ordered_json& j, const Query& q);

// The list query of a request's form values: "limit" and "page" (unsigned
// decimals; ErrInvalidFormData otherwise), "filter-<key>" (a non-empty
// value; ErrInvalidFilterValue otherwise), "sort-<priority>-<key>" with
// "asc" or "desc" (400 "invalid sort index", "invalid sort direction",
// "duplicate sort priority", "duplicate sort key") and "omissions". Keys are
// visited in byte order, so the same request always reports the same error.
// Does not call Validate.
Result<Query> ParseQuery(const Request& r);

}  // namespace qv::httpserver

#endif  // QV_HTTP_HTTPSERVER_QUERY_H_
