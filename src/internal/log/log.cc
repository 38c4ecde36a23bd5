/*
 * Reads log metadata from JSON and keeps it as text, accepting an object or null. FromJSON passes
 * its input through Scan as a blob, so both ways in apply the same checks.
 */
#include "internal/log/log.h"

#include "util/sqlutil/document.h"

namespace qv::log {

const Error ErrInvalidMetadataType = NewError("invalid metadata type");

namespace {

// The JSON text with surrounding white space removed.
std::string_view TrimJSON(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  // e is the index of the last kept character, hence the + 1: " {} " gives b = 1, e = 2 and length
  // 2.
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<Metadata> Metadata::FromJSON(std::string_view json) {
  Metadata m;
  if (Error err = m.Scan(sqlutil::Value::Kind::kBlob, json)) return Fail(err);
  return m;
}

Error Metadata::Scan(sqlutil::Value::Kind kind, std::string_view bytes) {
  if (kind == sqlutil::Value::Kind::kNull) {
    json_.clear();
    return Error();
  }
  if (kind != sqlutil::Value::Kind::kBlob) return ErrInvalidMetadataType;
  // On a failure here or below, json_ keeps its earlier value.
  if (Error err = sqlutil::CheckJSON(bytes)) return err;
  std::string_view text = TrimJSON(bytes);
  // A JSON null counts as no metadata, just like a database NULL.
  if (text == "null") {
    json_.clear();
    return Error();
  }
  // A well-formed value that starts with "{" is an object.
  if (text.empty() || text.front() != '{') {
    return NewError("metadata is not a JSON object");
  }
  json_.assign(text);
  return Error();
}

}  // namespace qv::log
