/*
 * Keeps header fields in a vector that is searched from front to back, and converts between URL or
 * cookie text and decoded strings. The parsers cut their input view piece by piece and copy what
 * they keep, so their results do not depend on the input's lifetime. ParseQueryString splits first
 * and unescapes afterwards; EncodeQuery goes the other way with QueryEscape.
 */
#include "05_http/httpserver/header.h"

#include "01_vocab/stringutil/ascii.h"

namespace qv::httpserver {

using stringutil::EqualFoldASCII;
using stringutil::HexDigitValue;
using stringutil::TrimHTTPSpace;

std::string_view Header::Get(std::string_view name) const {
  auto v = Find(name);
  return v ? *v : std::string_view();
}

// The returned view points into the stored string, so it must not be used after the fields are
// changed.
std::optional<std::string_view> Header::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

// The new field goes to the end, whatever position the old one had. Del runs before value is
// copied, so value must not be a view into a field of this name in the same header.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::SetOwned(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

Result<std::string> Unescape(std::string_view text, bool plus_as_space) {
  // Most paths have nothing to decode.
  if (text.find_first_of(plus_as_space ? std::string_view("%+") : std::string_view("%")) ==
      std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 fails, while "%21" has size 3
      // and passes.
      if (i + 2 >= text.size()) return Fail(NewError("invalid URL escape"));
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail(NewError("invalid URL escape"));
      // "%21" gives 2 * 16 + 1 = 33, the character "!".
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15 for bytes of 0x80 and
  // above, where a signed char could give a negative index into kHex.
  for (unsigned char c : text) {
    bool plain = stringutil::IsASCIIAlnum(static_cast<char>(c)) || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      // Each pair writes at least "=", so out is empty only before the first pair.
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Error ParseQueryString(std::string_view query, Values& out) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // query again and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Unescaping after the split keeps an escaped "%26" or "%3D" as part of the key or value
    // instead of a separator.
    auto key = Unescape(raw_key, true);
    if (!key) return key.error();
    auto value = Unescape(raw_value, true);
    if (!value) return value.error();
    out[*std::move(key)].push_back(*std::move(value));
  }
  return Error();
}

std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header_value) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header_value.empty()) {
    std::size_t semi = header_value.find(';');
    std::string_view part = TrimHTTPSpace(header_value.substr(0, semi));
    header_value =
        semi == std::string_view::npos ? std::string_view() : header_value.substr(semi + 1);
    std::size_t eq = part.find('=');
    // A part without "=" or without a name is dropped and the rest is still read; there is no
    // error result.
    if (part.empty() || eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = TrimHTTPSpace(part.substr(0, eq));
    std::string_view value = TrimHTTPSpace(part.substr(eq + 1));
    // The size check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace qv::httpserver
