// Positioned decode errors and strict mode.
//
// DecodeError is the public form of a decodeError that ended a decode: it
// knows the line and column (1-based, columns in bytes), the key path, and a
// display ("human") of the offending line with up to three lines of context
// before and after, a gutter of line numbers, and a marker line of "~" under
// the offending bytes followed by the message. Its Text() is "toml: " and
// the message.
//
// Strict mode collects the tables and keys of a document that the target has
// no place for and reports them together as a StrictMissingError.
//
// Thread safety: the errors are immutable values; a strict belongs to one
// decoder.
#ifndef QV_02_UTIL_TOML_ERRORS_H_
#define QV_02_UTIL_TOML_ERRORS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/toml/ast.h"
#include "02_util/toml/decode_error.h"
#include "02_util/toml/tracker.h"

namespace qv::toml {

class DecodeError final : public ErrorRecord {
 public:
  DecodeError(std::string message, int line, int column, toml::Key key, std::string human,
              qv::Error cause = {})
      : message_(std::move(message)),
        line_(line),
        column_(column),
        key_(std::move(key)),
        human_(std::move(human)),
        cause_(std::move(cause)) {}

  std::string Text() const override { return "toml: " + message_; }
  // The error of a type's own text decoder that the message repeats, if any.
  qv::Error Unwrap() const override { return cause_; }
  // The display with context lines.
  const std::string& String() const { return human_; }
  std::pair<int, int> Position() const { return {line_, column_}; }
  const toml::Key& Key() const { return key_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  int line_;
  int column_;
  toml::Key key_;
  std::string human_;
  qv::Error cause_;
};

// Positions de in document; the highlight must lie inside the document.
DecodeError wrapDecodeError(std::string_view document, const decodeError& de);

class StrictMissingError final : public ErrorRecord {
 public:
  explicit StrictMissingError(std::vector<DecodeError> errors) : Errors(std::move(errors)) {}
  std::string Text() const override {
    return "strict mode: fields in the document are missing in the target struct";
  }
  // The displays of all entries, separated by "\n---\n".
  std::string String() const;

  std::vector<DecodeError> Errors;
};

// Strict mode's state inside a decoder.
struct strict {
  bool Enabled = false;

  // The document whose nodes are reported.
  void Reset(std::string_view document) {
    document_ = document;
    key_.reset();
    missing_.clear();
  }
  void EnterTable(const Node* node);
  void EnterArrayTable(const Node* node);
  void EnterKeyValue(const Node* node);
  void ExitKeyValue(const Node* node);
  void MissingTable(const Node* node);
  void MissingField(const Node* node);
  // A StrictMissingError with the collected entries, or none.
  qv::Error Error(std::string_view document) const;

 private:
  void missing(const Node* node, const char* message);

  std::string_view document_;
  KeyTracker key_;
  std::vector<decodeError> missing_;
};

// The stretch of the document the node's key covers, from the first part's
// text to the last part's. For a part whose text is a copy (it had escapes)
// its raw range stands in.
std::string_view keyLocation(const Node* node, std::string_view document);

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_ERRORS_H_
