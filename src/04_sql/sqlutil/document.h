// JSON documents kept in one column: configuration schemes, cycle reports.
//
// The record that holds such a document belongs to another subsystem, so the
// stores see it only through Document: Value gives the bytes to store (its
// JSON form) and Scan reads a stored value back. Every document is written as
// a BLOB; Scan refuses any other stored kind with the document's own error
// ("invalid scheme data type", "invalid report data type") and returns a
// decoding failure as it came.
//
// RawDocument is the plain implementation: it keeps the JSON text as it is,
// checking only that it is one well-formed JSON value. Code that has no
// typed form of a document (management commands, tests) uses it.
//
// Thread safety: a Document is a value; a const one may be read from any
// thread.
#ifndef QV_04_SQL_SQLUTIL_DOCUMENT_H_
#define QV_04_SQL_SQLUTIL_DOCUMENT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "04_sql/sqlutil/value.h"

namespace qv::sqlutil {

class Document {
 public:
  virtual ~Document() = default;

  // Reads a stored value: kind is the column's storage kind, bytes its text
  // or bytes.
  virtual Error Scan(sqlutil::Value::Kind kind, std::string_view bytes) = 0;
  // The JSON bytes to store.
  virtual Result<std::string> Value() const = 0;
};

// Makes an empty document for a store to scan a row into.
using DocumentMaker = std::function<std::unique_ptr<Document>()>;

class RawDocument final : public Document {
 public:
  // type_error: what Scan returns for a stored value that is not a BLOB.
  explicit RawDocument(Error type_error, std::string json = {})
      : type_error_(std::move(type_error)), json_(std::move(json)) {}

  // The type error for another kind; the JSON parser's error for bytes that
  // are not one JSON value.
  Error Scan(sqlutil::Value::Kind kind, std::string_view bytes) override;
  // The text as given; the parser's error when it is not one JSON value.
  Result<std::string> Value() const override;

  const std::string& json() const { return json_; }
  // The text when it has been checked (read by Scan), else null: what
  // Value would return, without the copy.
  const std::string* CheckedText() const { return checked_ ? &json_ : nullptr; }

 private:
  Error type_error_;
  std::string json_;
  // Scan checked json_ already: a page of stored reports is not read
  // twice more to answer it.
  bool checked_ = false;
};

// The parser's error when bytes are not exactly one JSON value.
Error CheckJSON(std::string_view bytes);

}  // namespace qv::sqlutil

#endif  // QV_04_SQL_SQLUTIL_DOCUMENT_H_
