/*
 * Builds a compact label from a SQL statement in one left-to-right scan: quoted parts are copied
 * unchanged, each blank run between tokens becomes one space and numbers become "?", so "id = 10"
 * and "id = 25" share a label.
 */
#include "internal/db/dbutil/hooks.h"

namespace qv::dbutil {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsWordChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string StatementLabel(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Copy a quoted string or identifier whole; a doubled quote stays inside.
      size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        end++;
      }
      // Steps past the closing quote; an unterminated quote runs to the end of the text.
      end = end < sql.size() ? end + 1 : end;
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (IsSpace(c)) {
      while (i < sql.size() && IsSpace(sql[i])) i++;
      if (!out.empty() && i < sql.size()) out.push_back(' ');
      continue;
    }
    // The last byte written decides: after a word character a digit belongs to a name, so "t1"
    // stays while "= 10.5" becomes "= ?".
    bool word_before = !out.empty() && IsWordChar(out.back());
    if (IsDigit(c) && !word_before) {
      while (i < sql.size() && (IsDigit(sql[i]) || sql[i] == '.')) i++;
      out.push_back('?');
      continue;
    }
    out.push_back(c);
    i++;
  }
  return out;
}

}  // namespace qv::dbutil
