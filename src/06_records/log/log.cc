#include "06_records/log/log.h"

#include "01_vocab/stringutil/ascii.h"
#include "04_sql/sqlutil/document.h"

namespace qv::log {

const Error ErrInvalidMetadataType = NewError("invalid metadata type");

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
  if (Error err = sqlutil::CheckJSON(bytes)) return err;
  // Checked JSON: its only white space is ASCII white space.
  std::string_view text = stringutil::TrimASCIISpace(bytes);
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
