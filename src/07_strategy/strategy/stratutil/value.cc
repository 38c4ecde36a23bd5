/*
 * Turns a context value into text, directly for a leaf and by way of a JSON object for a map.
 * AppendValue does the work and FormatValue calls it on a fresh string; for a map it calls
 * MapJSON, which calls ValueJSON for each entry and so descends through nested maps. Decimals and
 * times have the same text at both levels, but an empty value is no text on its own and null
 * inside a map.
 */
#include "07_strategy/strategy/stratutil/value.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv::stratutil {

namespace {

// Declared ahead because the two functions call each other. The recursion ends at leaves and empty
// maps, so maps must not form a cycle.
nlohmann::ordered_json MapJSON(const ContextMap& m);

nlohmann::ordered_json ValueJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::same_as<T, bool> || std::same_as<T, int64_t> ||
                             std::same_as<T, std::string>) {
          return x;
        } else if constexpr (std::same_as<T, Decimal>) {
          // A JSON string rather than a number, so no digits are lost to floating point in a
          // reader.
          return x.String();
        } else if constexpr (std::same_as<T, Time>) {
          return FormatTimeText(x);
        } else {
          // A null map pointer counts as an empty map, as it does in AppendValue.
          if (!x) return nlohmann::ordered_json::object();
          return MapJSON(*x);
        }
      },
      v);
}

nlohmann::ordered_json MapJSON(const ContextMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the keys come out in the ascending order of the
  // entries.
  for (const auto& [k, v] : m.entries) j[k] = ValueJSON(v);
  return j;
}

}  // namespace

std::string FormatTimeText(const Time& t) { return t.String(); }

void AppendValue(std::string* out, const Value& v) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<T, std::monostate>) {
        } else if constexpr (std::same_as<T, bool>) {
          out->append(x ? "true" : "false");
        } else if constexpr (std::same_as<T, int64_t>) {
          fmt::format_to(std::back_inserter(*out), "{}", x);
        } else if constexpr (std::same_as<T, Decimal>) {
          out->append(x.String());
        } else if constexpr (std::same_as<T, Time>) {
          out->append(FormatTimeText(x));
        } else if constexpr (std::same_as<T, std::string>) {
          out->append(x);
        } else {
          // User texts may hold bytes that are not UTF-8: replace them
          // rather than fail the fill.
          out->append(
              x ? MapJSON(*x).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                : std::string("{}"));
        }
      },
      v);
}

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(&out, v);
  return out;
}

}  // namespace qv::stratutil
