// Inbound WebSocket messages of the JSON client and server: the one-pass
// scan of "id" and "topic" must agree with a full JSON parse, and topic
// texts must print back to what parses to the same topic.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "02_util/jsonutil/parse.h"
#include "05_http/wsutil/topic.h"
#include "09_beast/ws/internal/wsconn/json_scan.h"
#include "fuzz/fuzz_support.h"

namespace {

using Kind = qv::wsconn::MessageScan::Kind;

Kind KindOf(const nlohmann::json& j) {
  if (j.is_null()) return Kind::kNull;
  if (j.is_number_unsigned()) return Kind::kUnsigned;
  if (j.is_string()) return Kind::kString;
  return Kind::kOther;
}

void CheckTopic(std::string_view text) {
  auto topic = qv::wsutil::ParseTopic(text);
  if (!topic) return;
  // What follows a second "@" is dropped, so "op@a.@" and "op@a@" parse to
  // paths ("a" and "") that print as texts the grammar refuses; a printed
  // topic that parses must parse to the same topic.
  std::string printed = topic->String();
  auto again = qv::wsutil::ParseTopic(printed);
  if (again && !(*again == *topic)) qv::fuzz::Fail("a printed topic parses otherwise", printed);
  if (!again && text.find('@') == text.rfind('@')) {
    qv::fuzz::Fail("a topic with one @ prints as text that does not parse", printed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  qv::wsconn::MessageScan scan = qv::wsconn::ScanMessage(text);
  // The full parse the connections use, with its bounds.
  auto doc = qv::jsonutil::Parse(text);
  if (scan.valid == doc.is_discarded()) qv::fuzz::Fail("scan and parse disagree on validity");
  if (scan.valid) {
    if (scan.object != doc.is_object()) qv::fuzz::Fail("scan and parse disagree on the kind");
    if (doc.is_object()) {
      // The parser keeps the last of duplicate members, as the scan does.
      auto id = doc.find("id");
      Kind id_kind = id == doc.end() ? Kind::kAbsent : KindOf(*id);
      if (id_kind != scan.id_kind) qv::fuzz::Fail("the id kinds differ");
      if (id_kind == Kind::kUnsigned && id->get<uint64_t>() != scan.id) {
        qv::fuzz::Fail("the ids differ");
      }
      auto topic = doc.find("topic");
      Kind topic_kind = topic == doc.end() ? Kind::kAbsent : KindOf(*topic);
      if (topic_kind != scan.topic_kind) qv::fuzz::Fail("the topic kinds differ");
      if (topic_kind == Kind::kString && topic->get_ref<const std::string&>() != scan.topic) {
        qv::fuzz::Fail("the topics differ");
      }
    }
  }
  CheckTopic(scan.topic);
  CheckTopic(text);
  return 0;
}
