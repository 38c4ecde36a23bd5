/*
 * Validates permission sets and converts them to and from JSON keyword lists. Both directions walk
 * the same table, kKeywords, so one entry there serves reading and writing alike. ToJSON refuses
 * an invalid set, while AddFromJSON only ORs bits in and leaves validation to the caller.
 */
#include "06_records/user/permissions.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "02_util/errutil/status_error.h"

namespace qv::user {

const Error ErrInvalidPermission = errutil::NewStatus(400, "invalid permission");

namespace {
// The order here is the order of ToJSON's output, so entries stay sorted by bit. Bits 0x1 and 0x2
// have no entry: a set of 0x5 is valid but lists only "logs-read".
constexpr std::array<std::pair<int64_t, std::string_view>, 14> kKeywords = {{
    {Permissions::kLogsRead, "logs-read"},
    {Permissions::kUsersRead, "users-read"},
    {Permissions::kUsersWrite, "users-write"},
    {Permissions::kEngineStateRead, "engine-state-read"},
    {Permissions::kEngineStateWrite, "engine-state-write"},
    {Permissions::kEngineConfigsRead, "engine-configs-read"},
    {Permissions::kEngineConfigsWrite, "engine-configs-write"},
    {Permissions::kEngineCyclesRead, "engine-cycles-read"},
    {Permissions::kExchangeOrdersRead, "exchange-orders-read"},
    {Permissions::kExchangeOrdersWrite, "exchange-orders-write"},
    {Permissions::kExchangeLiveDataRead, "exchange-live-data-read"},
    {Permissions::kExchangeConfigsRead, "exchange-configs-read"},
    {Permissions::kExchangeConfigsWrite, "exchange-configs-write"},
    {Permissions::kExchangeIdentitiesRead, "exchange-identities-read"},
}};
}  // namespace

Error Permissions::Validate() const {
  // The lower bound refuses the empty set and also negative values, whose high bits are set.
  if (bits_ < 1 || bits_ > kMax) return ErrInvalidPermission;
  return Error();
}

Result<nlohmann::json> Permissions::ToJSON() const {
  if (Error err = Validate()) return Fail(err);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [bit, keyword] : kKeywords) {
    if (bits_ & bit) list.push_back(keyword);
  }
  return list;
}

Error Permissions::AddFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return Error();
  if (!j.is_array()) {
    return Errorf("json: cannot unmarshal {} into a list of permission keywords", j.type_name());
  }
  for (const auto& item : j) {
    if (!item.is_string()) {
      return Errorf("json: cannot unmarshal {} into a permission keyword", item.type_name());
    }
    const std::string& text = item.get_ref<const std::string&>();
    bool found = false;
    for (const auto& [bit, keyword] : kKeywords) {
      if (keyword == text) {
        // Bits are added as the list is read, so keywords ahead of a bad item stay in the set when
        // an error is returned. OR makes a repeated keyword harmless.
        bits_ |= bit;
        found = true;
        break;
      }
    }
    if (!found) return ErrInvalidPermission;
  }
  return Error();
}

}  // namespace qv::user
