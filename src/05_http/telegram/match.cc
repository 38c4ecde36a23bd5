/*
 * Converts the configuration and match records to and from JSON. Writers emit every field, while
 * readers tolerate absent ones.
 */
#include "05_http/telegram/match.h"

#include <nlohmann/json.hpp>

namespace qv::telegram {
namespace {

template <class Json>
void WriteMatch(Json& j, const Match& m) {
  // Keys are inserted in the order that ordered_json will print; plain json sorts them.
  j = Json::object();
  j["pattern"] = m.pattern;
  j["message"] = m.message;
  j["username"] = m.username;
  j["chatroom"] = m.chatroom;
}

template <class T>
void ReadMember(const nlohmann::json& j, const char* key, T& out) {
  // An absent or null member leaves out as it was; a value of the wrong type makes get_to throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const Config& c) { j = nlohmann::json{{"token", c.Token}}; }

void from_json(const nlohmann::json& j, Config& c) {
  c = Config();
  ReadMember(j, "token", c.Token);
}

void to_json(nlohmann::ordered_json& j, const Match& m) { WriteMatch(j, m); }
void to_json(nlohmann::json& j, const Match& m) { WriteMatch(j, m); }

void from_json(const nlohmann::json& j, Match& m) {
  // Reset first, so members missing from j do not keep old values.
  m = Match();
  ReadMember(j, "pattern", m.pattern);
  ReadMember(j, "message", m.message);
  ReadMember(j, "username", m.username);
  ReadMember(j, "chatroom", m.chatroom);
}

}  // namespace qv::telegram
