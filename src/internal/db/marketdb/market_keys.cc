/*
 * Brings symbol and interval texts to one canonical spelling, or returns nothing when a text does
 * not qualify. Both functions trim first, then differ: a symbol is checked character by character
 * with its case kept strict, while an interval is lower-cased and looked up in a fixed table.
 */
#include "internal/db/marketdb/market_keys.h"

#include <array>
#include <utility>

namespace qv::marketdb {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsCodeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ',';
}

}  // namespace

std::optional<std::string> CanonicalSymbol(std::string_view text) {
  text = Trim(text);
  size_t sep = std::string_view::npos;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (IsCodeChar(c)) continue;
    // Only the first separator is accepted; a second one falls through to the refusal, so
    // "BTC_USDT/X" gives nothing.
    if ((c == '_' || c == '/') && sep == std::string_view::npos) {
      sep = i;
      continue;
    }
    return std::nullopt;
  }
  // The empty test must come first, since size() - 1 wraps around for an empty text. The other two
  // refuse a separator with nothing before or after it.
  if (text.empty() || sep == 0 || sep == text.size() - 1) return std::nullopt;
  std::string out(text);
  if (sep != std::string_view::npos) out[sep] = '_';
  return out;
}

std::optional<std::string_view> CanonicalInterval(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kSpellings = {{
      {"1min", "1min"},     {"3mins", "3mins"},   {"3min", "3mins"},      {"5mins", "5mins"},
      {"5min", "5mins"},    {"15mins", "15mins"}, {"15min", "15mins"},    {"30mins", "30mins"},
      {"30min", "30mins"},  {"1hour", "1hour"},   {"2hours", "2hours"},   {"2hour", "2hours"},
      {"4hours", "4hours"}, {"4hour", "4hours"},  {"6hours", "6hours"},   {"6hour", "6hours"},
      {"8hours", "8hours"}, {"8hour", "8hours"},  {"12hours", "12hours"}, {"12hour", "12hours"},
      {"1day", "1day"},     {"3days", "3days"},   {"3day", "3days"},      {"1week", "1week"},
      {"1month", "1month"}, {"1year", "1year"},
  }};
  text = Trim(text);
  // The longest spelling has 7 characters.
  char buf[8];
  // Must come before the copy, which would otherwise write past buf.
  if (text.size() >= sizeof(buf)) return std::nullopt;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, text.size());
  for (const auto& [spelling, keyword] : kSpellings) {
    // The keyword views a string literal, not buf or the caller's text, so it stays valid after
    // the return.
    if (spelling == lower) return keyword;
  }
  return std::nullopt;
}

}  // namespace qv::marketdb
