// The TOML 1.0 parser: a document in, one top-level expression at a time out.
//
//   parser p;
//   p.Reset(document);
//   while (p.NextExpression()) Use(p.Expression());
//   if (Error err = p.Error()) ...
//
// Expression() is a KeyValue, Table or ArrayTable node whose tree stays
// valid until the next NextExpression() call; the Node::data views stay
// valid while the document and the parser live (until the next Reset).
// Scalars are only classified here: 02_util/toml/literals.h converts them.
//
// Parse errors are decodeErrors whose highlight lies inside the document.
// Hostile input is bounded: arrays, inline tables and dotted key parts
// (those of the table header a key-value follows included) nest at most
// kMaxNestingDepth levels, and documents larger than kMaxDocumentSize bytes
// are refused.
//
// Thread safety: one parser serves one document on one thread.
#ifndef QV_02_UTIL_TOML_PARSER_H_
#define QV_02_UTIL_TOML_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "01_vocab/base/error.h"
#include "02_util/toml/ast.h"
#include "02_util/toml/scanner.h"

namespace qv::toml {

// Levels of arrays, inline tables and key parts that a document may nest;
// deeper documents are refused rather than exhausting the stack. Decoding
// the deepest document (and encoding what it decodes to) fits in a 1 MiB
// thread stack also in the sanitizer builds, which take up to 2 KiB per
// level.
inline constexpr int kMaxNestingDepth = 200;
// Node ranges are 32-bit and node links are signed 32-bit distances, so a
// document must stay below 2 GiB.
inline constexpr size_t kMaxDocumentSize = 0x7FFFFFFF;

class parser {
 public:
  void Reset(std::string_view b);
  bool NextExpression();
  const Node* Expression() const;
  qv::Error Error() const { return err_; }

  // The document as given to Reset.
  std::string_view Data() const { return data_; }
  // The stretch of the document a node's Raw range covers.
  std::string_view Raw(Range r) const { return data_.substr(r.Offset, r.Length); }

 private:
  qv::Error parseNewline(std::string_view* b);
  qv::Error parseExpression(std::string_view* b, Reference* ref);
  qv::Error parseTable(std::string_view* b, Reference* ref);
  qv::Error parseArrayTable(std::string_view* b, Reference* ref);
  qv::Error parseStdTable(std::string_view* b, Reference* ref);
  qv::Error parseKeyval(std::string_view* b, Reference* ref);
  qv::Error parseKey(std::string_view* b, Reference* ref, int* parts);
  qv::Error parseSimpleKey(std::string_view* b, std::string_view* raw, std::string_view* key);
  qv::Error parseVal(std::string_view* b, Reference* ref);
  qv::Error parseValArray(std::string_view* b, Reference* ref);
  qv::Error parseInlineTable(std::string_view* b, Reference* ref);
  qv::Error parseOptionalWhitespaceCommentNewline(std::string_view* b);
  qv::Error parseIntOrFloatOrDateTime(std::string_view* b, Reference* ref);
  qv::Error scanIntOrFloat(std::string_view* b, Reference* ref);
  qv::Error scanDateTime(std::string_view* b, Reference* ref);
  qv::Error enterNesting(std::string_view at, int levels);

  Range RangeOf(std::string_view raw) const;

  Builder builder_;
  Reference ref_;
  std::string_view data_;
  std::string_view left_;
  qv::Error err_;
  bool first_ = true;
  int depth_ = 0;         // levels open in the document at this point
  int header_depth_ = 0;  // key parts of the last table header
  StringArena arena_;
};

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_PARSER_H_
