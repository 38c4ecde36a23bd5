// The list query of every list endpoint: paging, filters, sort keys and
// omissions, with the errors of keys a store does not know. Stores decide
// which filter keys, sort keys and omission names they know, and refuse
// unknown ones with ErrInvalidFilterKey and ErrInvalidSortKey. Reading one
// from a request is the HTTP edge's (httpserver::ParseQuery); the record
// sits here so that the stores use it without the edge.
#ifndef QV_02_UTIL_LISTQUERY_QUERY_H_
#define QV_02_UTIL_LISTQUERY_QUERY_H_

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/record/record.h"

namespace qv::listquery {

extern const Error ErrInvalidFilterKey;    // 400 "invalid filter key"
extern const Error ErrInvalidFilterValue;  // 400 "invalid filter value"
extern const Error ErrInvalidSortKey;      // 400 "invalid sort key"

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

  // The form keys of Limit and Page; httpserver::ParseQuery reads the rest.
  // The JSON form is not plain (omissions become an object), so to_json
  // writes it.
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Limit", "", &Query::Limit).Form("limit"),
                     record::FieldDecl("Page", "", &Query::Page).Form("page"));

  friend bool operator==(const Query&, const Query&) = default;
};

// {"limit","page","filters","sort_keys","omissions"}; empty collections are
// left out, omissions are written as an object of empty objects.
void to_json(nlohmann::ordered_json& j, const Query& q);

}  // namespace qv::listquery

#endif  // QV_02_UTIL_LISTQUERY_QUERY_H_
