// The JSON of one page of a listing answer: {"<key>": [every item's JSON],
// "page_count"}. An item whose JSON cannot be made fails the whole page, so
// a listing never shows a partial page as a whole one.
//
// Thread safety: a pure function.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_PAGE_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_PAGE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "01_vocab/base/error.h"

namespace qv::remote {

// to_json(item) returns the item's JSON, or a Result of it.
template <class Items, class ToJSON>
Result<nlohmann::ordered_json> PageJSON(const std::string& key, const Items& items,
                                        uint64_t page_count, ToJSON to_json) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    Result<nlohmann::ordered_json> j = to_json(item);
    if (!j) return Fail(j.error());
    list.push_back(std::move(*j));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[key] = std::move(list);
  out["page_count"] = page_count;
  return out;
}

}  // namespace qv::remote

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_PAGE_H_
