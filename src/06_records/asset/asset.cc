/*
 * Builds, checks, parses and prints market symbols. Text from SQL and JSON passes through
 * ParseSymbol, so both sources follow one grammar, while symbols built directly from fields are
 * not checked until Validate. Output goes through Code, which also defines what Equal means.
 */
#include "06_records/asset/asset.h"

#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"

namespace qv::asset {

const Error ErrInvalidSymbol = errutil::NewStatus(400, "invalid symbol");
const Error ErrInvalidSymbolDataType = NewError("invalid symbol data type");

namespace {

// One character of an asset code: A-Z, 0-9, "." or ",".
bool IsCodeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ',';
}

}  // namespace

Asset New(std::string_view text) {
  text = stringutil::TrimASCIISpace(text);
  Asset out(text);
  for (char& c : out) c = stringutil::ASCIIUpper(c);
  return out;
}

bool Symbol::IsPair() const { return !base_.empty() && !quote_.empty() && quote_ != kAccountQuote; }

Error Symbol::Validate() const {
  if (base_.empty() || quote_.empty()) return ErrInvalidSymbol;
  return Error();
}

std::string Symbol::Code(std::string_view sep) const {
  if (base_.empty() || quote_.empty()) return std::string();
  // The account quote is a marker and never printed, so the separator is dropped too: base "BTC"
  // gives "BTC" for any sep.
  if (quote_ == kAccountQuote) return base_;
  std::string out;
  out.reserve(base_.size() + sep.size() + quote_.size());
  out.append(base_).append(sep).append(quote_);
  return out;
}

// Compares printed codes, not fields: ("BTC", "") and ("", "USDT") both print as "" and are Equal,
// though operator== tells them apart.
bool Symbol::Equal(const Symbol& other) const { return String() == other.String(); }

Symbol NewSymbol(Asset base, Asset quote) {
  if (quote.empty()) quote = Asset(kAccountQuote);
  return Symbol(std::move(base), std::move(quote));
}

// Equivalent to matching "^[A-Z0-9.,]+$" (one code) and
// "^[A-Z0-9.,]+[_/][A-Z0-9.,]+$" (two codes around one separator) against
// the trimmed text, without a regular-expression engine on this hot path.
Result<Symbol> ParseSymbol(std::string_view text) {
  text = stringutil::TrimASCIISpace(text);
  if (text.empty()) return Fail(ErrInvalidSymbol);
  std::size_t sep = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsCodeChar(c)) continue;
    // Only the first separator is accepted. In "BTC_USDT_X" the second "_" finds sep already at 3
    // and fails. Lower-case letters fail as well, since nothing here upper-cases them.
    if ((c == '_' || c == '/') && sep == std::string_view::npos) {
      sep = i;
      continue;
    }
    return Fail(ErrInvalidSymbol);
  }
  if (sep == std::string_view::npos) return Symbol(Asset(text), Asset(kAccountQuote));
  // Refuses an empty half, as in "_USDT" or "BTC_", so a parsed symbol has both fields set.
  if (sep == 0 || sep + 1 == text.size()) return Fail(ErrInvalidSymbol);
  return Symbol(Asset(text.substr(0, sep)), Asset(text.substr(sep + 1)));
}

Result<Symbol> ScanSymbol(SQLKind kind, std::string_view text) {
  if (kind != SQLKind::kText) return Fail(ErrInvalidSymbolDataType);
  return ParseSymbol(text);
}

// An invalid symbol is written as "", which SymbolFromJSON will not read back.
void to_json(nlohmann::ordered_json& j, const Symbol& s) { j = s.String(); }
void to_json(nlohmann::json& j, const Symbol& s) { j = s.String(); }

namespace {
template <class Json>
Result<Symbol> FromJSON(const Json& j) {
  // Yields null for a value that is not a string, so a wrong type becomes an error result rather
  // than an exception.
  const auto* text = j.template get_ptr<const typename Json::string_t*>();
  if (text == nullptr) return Fail(ErrInvalidSymbol);
  return ParseSymbol(*text);
}
}  // namespace

Result<Symbol> SymbolFromJSON(const nlohmann::ordered_json& j) { return FromJSON(j); }
Result<Symbol> SymbolFromJSON(const nlohmann::json& j) { return FromJSON(j); }

}  // namespace qv::asset
