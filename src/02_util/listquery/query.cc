/*
 * Defines the 400 errors shared by list queries, checks the paging numbers and writes a query as
 * JSON. The members appear in the order they are assigned, because ordered_json keeps insertion
 * order.
 */
#include "02_util/listquery/query.h"

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::listquery {

const Error ErrInvalidFilterKey = errutil::NewStatus(400, "invalid filter key");
const Error ErrInvalidFilterValue = errutil::NewStatus(400, "invalid filter value");
const Error ErrInvalidSortKey = errutil::NewStatus(400, "invalid sort key");

Error Query::Validate() const {
  if (Limit == 0) return errutil::NewStatus(400, "invalid limit");
  if (Page == 0) return errutil::NewStatus(400, "invalid page");
  return Error();
}

void to_json(nlohmann::ordered_json& j, const Query& q) {
  j = nlohmann::ordered_json::object();
  j["limit"] = q.Limit;
  j["page"] = q.Page;
  if (!q.Filters.empty()) j["filters"] = q.Filters;
  if (!q.SortKeys.empty()) {
    // ordered_json stores members in a vector, so adding another member to j can invalidate this
    // reference; it must not be used past this block.
    auto& keys = j["sort_keys"] = nlohmann::ordered_json::array();
    // Pairs that each start with a string become one object, not an array of arrays.
    for (const SortKey& k : q.SortKeys) keys.push_back({{"key", k.Key}, {"asc", k.Asc}});
  }
  if (!q.Omissions.empty()) {
    auto& om = j["omissions"] = nlohmann::ordered_json::object();
    for (const std::string& name : q.Omissions) om[name] = nlohmann::ordered_json::object();
  }
}

}  // namespace qv::listquery
