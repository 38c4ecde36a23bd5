/*
 * Turns a highlighted stretch of a document into an error with line, column and a display of the
 * lines around it, and gathers the misses of strict mode. wrapDecodeError locates the highlight,
 * collects the lines on both sides and draws the gutter and marker. The strict methods follow the
 * current key path during a decode and store one entry for each miss. Positions are worked out
 * only when strict::Error is called.
 */
#include "02_util/toml/errors.h"

#include <fmt/format.h>

#include "02_util/toml/danger.h"

namespace qv::toml {
namespace {

// Walks backwards from offset, so the nearest line comes first. Entry 0 is the part of the
// highlighted line before offset, empty when offset is at a line start; the whole lines above
// follow. That makes up to linesAround + 1 entries.
std::vector<std::string_view> beforeLines(std::string_view document, size_t offset,
                                          size_t linesAround) {
  std::vector<std::string_view> lines;
  std::string_view rest = document.substr(0, offset);
  for (size_t o = rest.size(); !rest.empty() && lines.size() <= linesAround && o > 0;) {
    size_t i = o - 1;
    if (rest[i] == '\n') {
      lines.push_back(rest.substr(i + 1));
      rest = rest.substr(0, i);
      o = rest.size();
    } else if (i == 0) {
      // The first line counts only when not empty.
      lines.push_back(rest);
      break;
    } else {
      o--;
    }
  }
  return lines;
}

// The mirror of beforeLines: entry 0 is the remainder of the highlighted line, and the lines below
// follow. A final line feed adds no empty last line.
std::vector<std::string_view> afterLines(std::string_view document, size_t offset,
                                         size_t linesAround) {
  std::vector<std::string_view> lines;
  std::string_view rest = document.substr(offset);
  for (size_t o = 0; o < rest.size() && lines.size() <= linesAround;) {
    if (rest[o] == '\n') {
      lines.push_back(rest.substr(0, o));
      rest = rest.substr(o + 1);
      o = 0;
    } else if (o == rest.size() - 1) {
      // A last line without a final line feed.
      lines.push_back(rest);
      break;
    } else {
      o++;
    }
  }
  return lines;
}

std::string formatLineNumber(int line, int width) { return fmt::format("{:>{}d}", line, width); }

int Digits(int n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

}  // namespace

DecodeError wrapDecodeError(std::string_view document, const decodeError& de) {
  // The highlight always lies inside the document; should a bug break that,
  // report at the start rather than read outside it.
  size_t offset = danger::SubsliceOffset(document, de.highlight()).value_or(0);
  std::string_view highlight =
      danger::SubsliceOffset(document, de.highlight()) ? de.highlight() : std::string_view();
  int line = 1, column = 1;
  // A line feed counts as part of the line it ends, so the byte after it is column 1 of the next
  // line.
  for (size_t i = 0; i < offset; i++) {
    if (document[i] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  auto before = beforeLines(document, offset, 3);
  auto after = afterLines(document, offset + highlight.size(), 3);
  int max_line = line + (after.empty() ? 0 : static_cast<int>(after.size()) - 1);
  int width = Digits(max_line);
  const std::string& message = de.message();

  std::string buf;
  // Runs from the farthest line down to index 1 and leaves entry 0 for the highlighted line. An
  // empty vector fails the test at once.
  for (size_t i = before.size(); i-- > 1;) {
    buf += formatLineNumber(line - static_cast<int>(i), width);
    buf += "|";
    if (!before[i].empty()) {
      buf += " ";
      buf += before[i];
    }
    buf += "\n";
  }
  buf += formatLineNumber(line, width);
  buf += "| ";
  if (!before.empty()) buf += before[0];
  buf += highlight;
  if (!after.empty()) buf += after[0];
  buf += "\n";
  // The blank gutter has the width of a line number, and one blank for each byte before the
  // highlight puts the marker under it.
  buf.append(static_cast<size_t>(width), ' ');
  buf += "| ";
  if (!before.empty()) buf.append(before[0].size(), ' ');
  buf.append(highlight.size(), '~');
  if (!message.empty()) {
    buf += " ";
    buf += message;
  }
  for (size_t i = 1; i < after.size(); i++) {
    buf += "\n";
    buf += formatLineNumber(line + static_cast<int>(i), width);
    buf += "|";
    if (!after[i].empty()) {
      buf += " ";
      buf += after[i];
    }
  }
  return DecodeError(message, line, column, de.key(), std::move(buf), de.Unwrap());
}

std::string StrictMissingError::String() const {
  std::string out;
  for (size_t i = 0; i < Errors.size(); i++) {
    if (i > 0) out += "\n---\n";
    out += Errors[i].String();
  }
  return out;
}

std::string_view keyLocation(const Node* node, std::string_view document) {
  std::string_view first, last;
  bool any = false;
  for (Iterator it = node->Key(); it.Next();) {
    const Node* part = it.Node();
    // A part whose text lies in the document is used as is; a copied one
    // (escapes resolved) is represented by its raw token.
    std::string_view text = part->data;
    // Whether the text is a view into the document decides this, since only such a view has a
    // position that can be reported.
    if (!danger::SubsliceOffset(document, text)) {
      text = document.substr(part->raw.Offset, part->raw.Length);
    }
    if (!any) first = text;
    last = text;
    any = true;
  }
  if (!any) return {};
  // The range runs from the start of the first part to the end of the last, so the dots between
  // them are included.
  auto range = danger::BytesRange(first, last);
  return range ? *range : first;
}

// A table header names its full path, so the path of the table before it is dropped.
void strict::EnterTable(const Node* node) {
  if (!Enabled) return;
  key_.reset();
  key_.Push(node);
}

void strict::EnterArrayTable(const Node* node) { EnterTable(node); }

void strict::EnterKeyValue(const Node* node) {
  if (Enabled) key_.Push(node);
}

// Must follow the EnterKeyValue for the same node, or later keys would be reported under this one.
void strict::ExitKeyValue(const Node* node) {
  if (Enabled) key_.Pop(node);
}

void strict::missing(const Node* node, const char* message) {
  // The key path is taken now, because key_ moves on as decoding continues.
  missing_.emplace_back(keyLocation(node, document_), message, key_.Key());
}

void strict::MissingTable(const Node* node) {
  if (Enabled) missing(node, "missing table");
}

void strict::MissingField(const Node* node) {
  if (Enabled) missing(node, "missing field");
}

// The document must be the one given to Reset. The stored highlights point into it, and for other
// text wrapDecodeError would fall back to offset 0 with an empty highlight.
qv::Error strict::Error(std::string_view document) const {
  if (!Enabled || missing_.empty()) return {};
  std::vector<DecodeError> errors;
  errors.reserve(missing_.size());
  for (const auto& de : missing_) errors.push_back(wrapDecodeError(document, de));
  return qv::Error(std::make_shared<StrictMissingError>(std::move(errors)));
}

}  // namespace qv::toml
