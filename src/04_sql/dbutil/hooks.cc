/*
 * Builds a metrics label from statement text in a single left-to-right pass, looking back at the
 * output written so far to tell a free-standing number from a digit inside a name.
 */
#include "04_sql/dbutil/hooks.h"

#include "01_vocab/stringutil/ascii.h"

namespace qv::dbutil {

namespace {

using stringutil::IsASCIIDigit;
using stringutil::IsASCIISpace;

bool IsWordChar(char c) {
  return stringutil::IsASCIIAlnum(c) || c == '_' || c == '$' ||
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
      // Step past the closing quote; a quote that is never closed takes the rest of the text.
      end = end < sql.size() ? end + 1 : end;
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (IsASCIISpace(c)) {
      while (i < sql.size() && IsASCIISpace(sql[i])) i++;
      if (!out.empty() && i < sql.size()) out.push_back(' ');
      continue;
    }
    // "$1" and "t2" keep their digits because a word character precedes them, while "LIMIT 15"
    // becomes "LIMIT ?".
    bool word_before = !out.empty() && IsWordChar(out.back());
    if (IsASCIIDigit(c) && !word_before) {
      while (i < sql.size() && (IsASCIIDigit(sql[i]) || sql[i] == '.')) i++;
      out.push_back('?');
      continue;
    }
    out.push_back(c);
    i++;
  }
  return out;
}

}  // namespace qv::dbutil
