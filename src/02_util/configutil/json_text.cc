// The indented JSON text of configurations.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "01_vocab/base/utf8.h"
#include "02_util/configutil/codec.h"
#include "02_util/configutil/codec_internal.h"

namespace qv::configutil {

namespace codec_internal {

// Gives the shortest digits that read back as the same double, in plain notation from 1e-6 up to
// but not including 1e21 and with an exponent outside: 0.000001 stays as it is, 1e21 becomes
// "1e+21". Callers refuse NaN and infinities first, since JSON has no form for them.
std::string FloatText(double d) {
  // Ample room: plain notation has at most 21 digits before the point, or a few zeros and some 17
  // digits after it. The conversion result is therefore not tested for lack of space.
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7"
    std::size_t e = out.find('e');
    // to_chars writes at least two exponent digits after the sign, so e + 2 is the first of them.
    // "1e-10" has a 1 there and is left alone.
    if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0') out.erase(e + 2, 1);
  }
  return out;
}

// Appends s as a JSON string, quotes included. Shared by the JSON, TOML and YAML conversions, for
// keys as well as values.
void QuoteJSON(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool invalid = false;
    const char32_t cp = DecodeRune(s, &i, &invalid);
    if (invalid) {
      out += "\\ufffd";
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += "\\u";
        out.push_back(kHex[(cp >> 12) & 15]);
        out.push_back(kHex[(cp >> 8) & 15]);
        out.push_back(kHex[(cp >> 4) & 15]);
        out.push_back(kHex[cp & 15]);
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out.push_back('"');
}

}  // namespace codec_internal

namespace {

using codec_internal::FloatText;
using codec_internal::kMaxDepth;
using codec_internal::QuoteJSON;

// Writes v at the given nesting depth, counted from 0 at the root. An error can leave out half
// written, so the caller has to drop it.
template <class BasicJson>
Error WriteJSON(const BasicJson& v, int depth, std::string& out) {
  if (depth > kMaxDepth) return NewError("json: value nested too deeply");
  // Children are indented by depth + 1 and the closing bracket by depth, which lines it up with
  // the line that opened it.
  auto indent = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d), '\t');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return Error();
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        indent(depth + 1);
        QuoteJSON(it.key(), out);
        out += ": ";
        if (Error err = WriteJSON(it.value(), depth + 1, out)) return err;
      }
      indent(depth);
      out.push_back('}');
      return Error();
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return Error();
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        indent(depth + 1);
        if (Error err = WriteJSON(e, depth + 1, out)) return err;
      }
      indent(depth);
      out.push_back(']');
      return Error();
    }
    case nlohmann::json::value_t::string:
      QuoteJSON(v.template get_ref<const std::string&>(), out);
      return Error();
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return Error();
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return Error();
    // Unsigned values have their own branch because those above INT64_MAX, such as
    // 18446744073709551615, would turn negative as int64_t.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return Error();
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      if (!std::isfinite(d)) return Errorf("json: unsupported value: {}", d);
      out += FloatText(d);
      return Error();
    }
    // Besides null, this takes in binary and discarded values.
    default:
      out += "null";
      return Error();
  }
}

}  // namespace

// ordered_json keeps insertion order, so the members appear in the order in which the caller added
// them.
Result<std::string> IndentedJSON(const nlohmann::ordered_json& value) {
  std::string out;
  if (Error err = WriteJSON(value, 0, out)) return Fail(err);
  return out;
}

}  // namespace qv::configutil
