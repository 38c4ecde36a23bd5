#include "04_sql/sqlutil/document.h"

#include <nlohmann/json.hpp>

#include "02_util/jsonutil/compact.h"
#include "02_util/jsonutil/parse.h"

namespace qv::sqlutil {

Error CheckJSON(std::string_view bytes) {
  // Validation without building a tree; the tree is built only to name the
  // fault.
  if (!jsonutil::NestsWithin(bytes)) return jsonutil::ErrTooDeep;
  // What this program stores is written compact (cycle reports run to
  // megabytes a page): the compact check reads it several times faster
  // than the parser's and accepts only JSON. Anything else goes to the
  // parser.
  if (jsonutil::IsCompactDump(bytes)) return Error();
  if (nlohmann::json::accept(bytes)) return Error();
  try {
    nlohmann::json parsed = nlohmann::json::parse(bytes);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    return NewError(e.what());
  }
  return NewError("invalid JSON document");
}

Error RawDocument::Scan(sqlutil::Value::Kind kind, std::string_view bytes) {
  if (kind != sqlutil::Value::Kind::kBlob) return type_error_;
  if (Error err = CheckJSON(bytes)) return err;
  json_.assign(bytes);
  checked_ = true;
  return Error();
}

Result<std::string> RawDocument::Value() const {
  if (!checked_) {
    if (Error err = CheckJSON(json_)) return Fail(err);
  }
  return json_;
}

}  // namespace qv::sqlutil
