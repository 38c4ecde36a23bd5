// Assets and symbols: the names of what is traded.
//
// An Asset is one asset code (a coin or a currency). A Symbol is a market of
// a base and a quote asset, or an account-wide symbol naming one asset alone
// (quote "<account>"). The text form "BASE_QUOTE" (or "BASE" for an
// account-wide symbol) is the JSON value, the JSON object key and the SQL
// value; the parser also reads "BASE/QUOTE". Symbols are hash-map keys
// throughout the system: equality and hashing are over both fields.
//
// Thread safety: values; the shared error values are immutable.
#ifndef QV_06_RECORDS_ASSET_ASSET_H_
#define QV_06_RECORDS_ASSET_ASSET_H_

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "01_vocab/base/error.h"

namespace qv::asset {

// An asset code. Values made by New are trimmed and upper-cased; nothing
// else is checked.
using Asset = std::string;

// The quote of an account-wide symbol.
inline constexpr std::string_view kAccountQuote = "<account>";

// 400 "invalid symbol": every parse and validation failure.
extern const Error ErrInvalidSymbol;
// The plain error "invalid symbol data type": a database value that is not text.
extern const Error ErrInvalidSymbolDataType;

// Trims surrounding white space and upper-cases (ASCII).
Asset New(std::string_view text);

class Symbol {
 public:
  Symbol() = default;
  // Exactly the given fields (either may be empty).
  Symbol(Asset base, Asset quote) : base_(std::move(base)), quote_(std::move(quote)) {}

  const Asset& Base() const { return base_; }
  const Asset& Quote() const { return quote_; }

  // Both fields are set and the quote is not the account quote.
  bool IsPair() const;
  // ErrInvalidSymbol unless both fields are set.
  Error Validate() const;
  // "" when a field is empty, the base alone for an account-wide symbol,
  // else base, sep and quote.
  std::string Code(std::string_view sep) const;
  std::string String() const { return Code("_"); }
  // The "_" codes are equal (so any two invalid symbols are Equal).
  bool Equal(const Symbol& other) const;

  // SQL column binding: the "_" code.
  std::string Value() const { return String(); }

  friend bool operator==(const Symbol&, const Symbol&) = default;
  friend auto operator<=>(const Symbol&, const Symbol&) = default;

 private:
  Asset base_;
  Asset quote_;
};

// A symbol of base and quote; an empty quote gives the account-wide symbol.
Symbol NewSymbol(Asset base, Asset quote);

// Parses "BASE_QUOTE", "BASE/QUOTE" or "BASE" (upper-case letters, digits,
// "." and ","; surrounding white space is ignored). Fails with
// ErrInvalidSymbol.
Result<Symbol> ParseSymbol(std::string_view text);

// The kinds of value a database column may hold.
enum class SQLKind { kNull, kInteger, kFloat, kText, kBlob };
// Reads a stored symbol: only text is accepted (ErrInvalidSymbolDataType
// otherwise), then parsed with ParseSymbol.
Result<Symbol> ScanSymbol(SQLKind kind, std::string_view text);

// JSON: the "_" code; reading takes a JSON string through ParseSymbol and
// fails with ErrInvalidSymbol for anything else.
void to_json(nlohmann::ordered_json& j, const Symbol& s);
void to_json(nlohmann::json& j, const Symbol& s);
Result<Symbol> SymbolFromJSON(const nlohmann::ordered_json& j);
Result<Symbol> SymbolFromJSON(const nlohmann::json& j);

}  // namespace qv::asset

template <>
struct std::hash<qv::asset::Symbol> {
  std::size_t operator()(const qv::asset::Symbol& s) const noexcept {
    std::size_t h = std::hash<std::string>{}(s.Base());
    return h ^ (std::hash<std::string>{}(s.Quote()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

#endif  // QV_06_RECORDS_ASSET_ASSET_H_
