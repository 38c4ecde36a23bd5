// One pass over an inbound message: checks that it is well-formed JSON and
// picks the top-level members "id" and "topic" without building a document.
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_JSON_SCAN_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_JSON_SCAN_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::wsconn {

struct MessageScan {
  enum class Kind { kAbsent, kNull, kUnsigned, kString, kOther };

  bool valid = false;   // well-formed JSON (one value, nothing after it)
  bool object = false;  // the value is an object
  Kind id_kind = Kind::kAbsent;
  uint64_t id = 0;  // when id_kind is kUnsigned
  Kind topic_kind = Kind::kAbsent;
  std::string topic;  // when topic_kind is kString
};

// A later duplicate of a member wins, as it would in a decoded record.
MessageScan ScanMessage(std::string_view text);

}  // namespace qv::wsconn

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_JSON_SCAN_H_
