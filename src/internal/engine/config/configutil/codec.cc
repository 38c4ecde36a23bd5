/*
 * Converts configuration records between JSON, YAML and TOML text and moves them in and out of
 * files, with JSON as the form in the middle. Reading goes from a stream through DecodeToJSON,
 * which turns YAML or TOML into compact JSON for the caller's reader. Writing starts from an
 * ordered JSON value, which IndentedJSON prints and JSONToYAML or JSONToTOML then converts when
 * needed. ImportFile and ExportFile derive the path, name and format, and leave the record itself
 * to the Importer or Exporter. No state is kept between calls, and exceptions from the YAML
 * library are turned into errors.
 */
#include "internal/engine/config/configutil/codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/utf8.h"
#include "internal/engine/config/configutil/core.h"
#include "toml/decoder.h"
#include "toml/encoder.h"
#include "toml/errors.h"
#include "toml/value.h"
#include "util/stringutil/name.h"

namespace qv::configutil {

namespace {

// Bounds the recursion of the tree walkers, so that deep input ends in an error and not in a stack
// overflow. The root has depth 0, so depth 1000 still passes and 1001 fails.
constexpr int kMaxDepth = 1000;

// Reads errno, so call it directly after the failed system call, before another call can overwrite
// it.
Error ErrnoError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// ---- JSON text ----

// Go-style number text: integral values without a fraction, exponents only
// for very large or very small magnitudes, as short as round-tripping allows.
std::string FloatText(double d) {
  // Large enough for the longest fixed form: below 1e21 there are at most 21 integer digits, and
  // from 1e-6 up only a few leading zeros. The result of to_chars is therefore used without
  // checking its error code.
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded explicitly; it is below 1e-6 but has to print as "0".
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7"
    std::size_t e = out.find('e');
    // The sign stands at e + 1 and the first exponent digit at e + 2. to_chars pads exponents to
    // two digits, so only a padding zero is dropped: "1e-07" loses it, "1e-10" and "1e+21" stay.
    if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0') out.erase(e + 2, 1);
  }
  return out;
}

// Appends s as a quoted JSON string. Valid characters are copied with their original bytes, and
// each invalid sequence becomes the escape for U+FFFD, so the output is valid UTF-8 even when the
// input is not.
void QuoteJSON(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool invalid = false;
    // DecodeRune moves i past the character, which is why the loop header has no increment and
    // start is saved first.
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

// Appends v as JSON indented with one tab per level, keeping the iteration order of the members.
// On an error out holds a partial text, which the caller has to drop.
template <class BasicJson>
Error WriteJSON(const BasicJson& v, int depth, std::string& out) {
  if (depth > kMaxDepth) return NewError("json: value nested too deeply");
  auto indent = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d), '\t');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Empty containers stay on one line; the general path would put a line break between the
      // brackets.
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
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return Error();
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no notation for infinity or NaN, so the whole conversion fails rather than
      // writing a substitute.
      if (!std::isfinite(d)) return Errorf("json: unsupported value: {}", d);
      out += FloatText(d);
      return Error();
    }
    // Null lands here, as do the binary and discarded kinds, which have no JSON text.
    default:
      out += "null";
      return Error();
  }
}

// ---- YAML 1.1 scalars ----

enum class Kind { kNull, kBool, kInt, kFloat, kString };

// What a plain YAML scalar means. The default kind is text, so Resolve can return an untouched
// Scalar for whatever it does not recognise. flag counts only for kBool, json only for kInt and
// kFloat.
struct Scalar {
  Kind kind = Kind::kString;
  bool flag = false;
  std::string json;  // the JSON text of a number
};

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YAMLFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > st;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because digits after the point are optional here: "1." is accepted,
      // while "." alone already failed above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Trailing characters make the text no number, so "1.2.3" is refused here.
  return i == s.size();
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool JSONNumberSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero must stand alone. For "01" the scan stops after the 0 and the final length
  // check refuses it.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == st) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == st) return false;
  }
  return i == s.size();
}

// An integer in Go's base-prefix syntax ("0x1f", "0o17", "017", "0b101").
bool ParseInteger(std::string_view s, std::string& json) {
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return false;
  int base = 10;
  // The size check keeps a lone "0" decimal; without it the octal branch would strip the only
  // digit.
  if (d.size() > 1 && d[0] == '0') {
    char p = d[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      d.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      d.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      d.remove_prefix(2);
    } else {
      base = 8;
      d.remove_prefix(1);
    }
  }
  if (d.empty()) return false;
  uint64_t v = 0;
  for (char c : d) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // Refuses digits outside the base, such as the 8 in "08", and hex letters in a decimal number.
    if (digit >= base) return false;
    auto b = static_cast<uint64_t>(base);
    auto dg = static_cast<uint64_t>(digit);
    // Tests v * b + dg against the 64-bit limit before computing it, since unsigned arithmetic
    // would wrap silently.
    if (v > (UINT64_MAX - dg) / b) return false;
    v = v * b + dg;
  }
  uint64_t u = v;
  if (neg) {
    // The magnitude of a negative number may reach 2^63, one more than INT64_MAX, because
    // INT64_MIN is representable. "-0" is written as plain 0.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    json = u == 0 ? "0" : "-" + std::to_string(u);
  } else {
    json = std::to_string(u);
  }
  return true;
}

// Resolves a plain scalar by the YAML 1.1 rules: y, yes, on, true and n, no,
// off, false (lower case, capitalised or upper case) are booleans.
Result<Scalar> Resolve(std::string_view s) {
  Scalar r;
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) {
    r.kind = Kind::kNull;
    return r;
  }
  if (OneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    r.kind = Kind::kBool;
    r.flag = true;
    return r;
  }
  if (OneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    r.kind = Kind::kBool;
    return r;
  }
  if (OneOf(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                "-.Inf", "-.INF"})) {
    return Fail(Errorf("json: unsupported value: {}", s));
  }
  // A number starts with a sign, a point or a digit. The test also keeps words away from the
  // underscore removal below.
  if (s.find_first_of("+-.0123456789") != 0) return r;
  std::string plain(s);
  // Underscores may group digits, so 1_000 reads as 1000. Only this copy loses them; a scalar that
  // turns out to be text keeps its own spelling.
  std::erase(plain, '_');
  if (ParseInteger(plain, r.json)) {
    r.kind = Kind::kInt;
    return r;
  }
  // Also reached by integers that ParseInteger refused. "18446744073709551616" is one above the
  // unsigned maximum and keeps its digits as a float; "08" is no octal number and becomes 8.
  if (YAMLFloatSyntax(plain)) {
    std::string_view t = plain;
    // from_chars accepts no leading plus sign, and neither does JSON. The syntax check guarantees
    // at least one digit, so front() has something to read.
    if (t.front() == '+') t.remove_prefix(1);
    double d = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), d);
    if (res.ec != std::errc() || !std::isfinite(d)) return r;  // out of range: a text
    r.kind = Kind::kFloat;
    // Keep the literal digits when they are already a JSON number, so that
    // decimals lose no precision on the way.
    r.json = JSONNumberSyntax(t) ? std::string(t) : FloatText(d);
    return r;
  }
  return r;
}

Error YAMLNodeToJSON(const YAML::Node& n, int depth, std::string& out);

// JSON member names are strings, so a scalar key is written in a normalised text form: yes becomes
// "true" and 0x1f becomes "31". Float keys keep their spelling, and a map or sequence as key is an
// error.
Error YAMLKeyText(const YAML::Node& k, std::string& out) {
  if (!k.IsScalar() && !k.IsNull()) return NewError("yaml: mapping keys must be scalars");
  std::string text = k.IsNull() ? "null" : k.Scalar();
  // The parser marks plain scalars with the tag "?". Quoted keys carry another tag and skip the
  // resolution, so "yes" in quotes stays "yes".
  if (k.IsScalar() && k.Tag() == "?") {
    auto r = Resolve(text);
    if (!r) return r.error();
    if (r->kind == Kind::kBool) text = r->flag ? "true" : "false";
    if (r->kind == Kind::kInt) text = r->json;
    if (r->kind == Kind::kNull) text = "null";
  }
  QuoteJSON(text, out);
  return Error();
}

// Appends the node as compact JSON and calls itself for children with depth + 1. Members keep the
// order of the document.
Error YAMLNodeToJSON(const YAML::Node& n, int depth, std::string& out) {
  if (depth > kMaxDepth) return NewError("yaml: document nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      out.push_back('{');
      bool first = true;
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = YAMLKeyText(it->first, out)) return err;
        out.push_back(':');
        if (Error err = YAMLNodeToJSON(it->second, depth + 1, out)) return err;
      }
      out.push_back('}');
      return Error();
    }
    case YAML::NodeType::Sequence: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : n) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = YAMLNodeToJSON(e, depth + 1, out)) return err;
      }
      out.push_back(']');
      return Error();
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = n.Scalar();
      const std::string& tag = n.Tag();
      // Quoted and block scalars ("!") and explicit strings stay texts.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        QuoteJSON(text, out);
        return Error();
      }
      // Scalars with any other tag are resolved by their text alone, so a custom tag has no effect
      // on the result.
      auto r = Resolve(text);
      if (!r) return r.error();
      switch (r->kind) {
        case Kind::kNull:
          out += "null";
          break;
        case Kind::kBool:
          out += r->flag ? "true" : "false";
          break;
        case Kind::kInt:
        case Kind::kFloat:
          out += r->json;
          break;
        case Kind::kString:
          QuoteJSON(text, out);
          break;
      }
      return Error();
    }
    // Null and undefined nodes; an empty document therefore converts to null.
    default:
      out += "null";
      return Error();
  }
}

// A text that a YAML 1.1 reader would take for something else is quoted.
bool NeedsQuotes(const std::string& s) {
  auto r = Resolve(s);
  // Unresolvable words count too: the text ".inf" must be quoted, or reading the file back would
  // fail.
  return !r || r->kind != Kind::kString;
}

// Feeds v to the emitter. Style manipulators such as DoubleQuoted and Flow apply to the next item
// only, so they are sent directly before it.
Error EmitYAML(const nlohmann::ordered_json& v, int depth, YAML::Emitter& e) {
  if (depth > kMaxDepth) return NewError("yaml: value nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        // Block style has no notation for an empty collection, so the flow form {} is used.
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return Error();
      }
      std::vector<const std::string*> keys;
      // The pointers refer to keys inside v, which is const here and outlives the vector. Sorting
      // them gives a byte order that does not depend on insertion order.
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      e << YAML::BeginMap;
      for (const std::string* k : keys) {
        // A simple key may take at most 1024 characters, and escapes take
        // up to four a byte: longer keys are written as explicit keys.
        if (k->size() > 255) e << YAML::LongKey;
        e << YAML::Key;
        if (NeedsQuotes(*k)) e << YAML::DoubleQuoted;
        e << *k << YAML::Value;
        if (Error err = EmitYAML(v.at(*k), depth + 1, e)) return err;
      }
      e << YAML::EndMap;
      return Error();
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return Error();
      }
      e << YAML::BeginSeq;
      for (const auto& el : v) {
        if (Error err = EmitYAML(el, depth + 1, e)) return err;
      }
      e << YAML::EndSeq;
      return Error();
    }
    case nlohmann::json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      if (NeedsQuotes(s)) e << YAML::DoubleQuoted;
      e << s;
      return Error();
    }
    case nlohmann::json::value_t::boolean:
      e << (v.get<bool>() ? "true" : "false");
      return Error();
    case nlohmann::json::value_t::number_integer:
      // Numbers are passed as ready text, without quotes, so that the emitter's own number
      // formatting does not apply.
      e << std::to_string(v.get<int64_t>());
      return Error();
    case nlohmann::json::value_t::number_unsigned:
      e << std::to_string(v.get<uint64_t>());
      return Error();
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Errorf("json: unsupported value: {}", d);
      e << FloatText(d);
      return Error();
    }
    default:
      e << YAML::Null;
      return Error();
  }
}

// ---- TOML ----

Error TOMLValueToJSON(const toml::Value& v, int depth, std::string& out) {
  if (depth > kMaxDepth) return NewError("toml: document nested too deeply");
  if (const auto* t = v.GetIf<toml::Value::Table>()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, m] : *t) {
      if (!first) out.push_back(',');
      first = false;
      QuoteJSON(k, out);
      out.push_back(':');
      if (Error err = TOMLValueToJSON(m, depth + 1, out)) return err;
    }
    out.push_back('}');
  } else if (const auto* a = v.GetIf<toml::Value::Array>()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out.push_back(',');
      if (Error err = TOMLValueToJSON((*a)[i], depth + 1, out)) return err;
    }
    out.push_back(']');
  } else if (const auto* s = v.GetIf<std::string>()) {
    QuoteJSON(*s, out);
  } else if (const auto* i = v.GetIf<int64_t>()) {
    out += std::to_string(*i);
  } else if (const auto* f = v.GetIf<double>()) {
    if (!std::isfinite(*f)) return Errorf("json: unsupported value: {}", *f);
    out += FloatText(*f);
  } else if (const auto* b = v.GetIf<bool>()) {
    out += *b ? "true" : "false";
  } else if (const auto* tm = v.GetIf<Time>()) {
    QuoteJSON(tm->FormatRFC3339(), out);
  } else if (const auto* dt = v.GetIf<toml::LocalDateTime>()) {
    QuoteJSON(dt->String(), out);
  } else if (const auto* d = v.GetIf<toml::LocalDate>()) {
    QuoteJSON(d->String(), out);
  } else if (const auto* lt = v.GetIf<toml::LocalTime>()) {
    QuoteJSON(lt->String(), out);
  } else if (const auto* n = v.GetIf<toml::NumberText>()) {
    out += n->text;
  } else {
    out += "null";
  }
  return Error();
}

// Builds the TOML codec's generic value from JSON text, keeping every number
// as its literal text; null becomes an absent value.
struct TOMLBuilder {
  toml::Value root;
  // The containers still open, outermost first. The pointers lead into root and stay valid because
  // a parent receives no new element while its child is open, so an array cannot reallocate under
  // it.
  std::vector<toml::Value*> stack;
  // The name for the next value in the table on top. A nested object overwrites it, which does no
  // harm, because the parent's next value is preceded by its own key event.
  std::string pending_key;
  bool failed = false;

  bool Put(toml::Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return true;
    }
    toml::Value* top = stack.back();
    if (auto* t = top->GetIf<toml::Value::Table>()) {
      (*t)[pending_key] = std::move(v);
    } else if (auto* a = top->GetIf<toml::Value::Array>()) {
      a->push_back(std::move(v));
    }
    return true;
  }
  // Finds the value that Put has just stored. It must follow Put directly, while pending_key still
  // names that member and the array's last element is that value.
  toml::Value* Last() {
    if (stack.empty()) return &root;
    toml::Value* top = stack.back();
    if (auto* t = top->GetIf<toml::Value::Table>()) return &(*t)[pending_key];
    return &top->GetIf<toml::Value::Array>()->back();
  }
  bool Open(toml::Value v) {
    // The stack size equals the depth of the new container, so this is the same limit as in the
    // recursive walkers. The comma expression sets failed and returns false.
    if (stack.size() > static_cast<std::size_t>(kMaxDepth)) return failed = true, false;
    Put(std::move(v));
    stack.push_back(Last());
    return true;
  }

  bool null() { return Put(toml::Value()); }
  bool boolean(bool b) { return Put(toml::Value(b)); }
  bool number_integer(int64_t i) { return Put(toml::NumberText{std::to_string(i)}); }
  bool number_unsigned(uint64_t u) { return Put(toml::NumberText{std::to_string(u)}); }
  // Uses the number's source text and ignores the parsed double, so 1.50 does not turn into 1.5.
  bool number_float(double, const std::string& text) { return Put(toml::NumberText{text}); }
  bool string(std::string& s) { return Put(toml::Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return failed = true, false; }
  bool start_object(std::size_t) { return Open(toml::Value(toml::Value::Table{})); }
  bool key(std::string& k) {
    pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(toml::Value(toml::Value::Array{})); }
  bool end_array() {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    failed = true;
    return false;
  }
};

// Reads to the end of the stream. Empty input gives an empty string, not an error.
Result<std::string> ReadAll(std::istream& in) {
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(NewError("read: input error"));
  return data;
}

// mkdir -p with mode 0700 for the folders that do not exist yet.
Error MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Error();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Error();
  // Parents come first, since mkdir creates one level only. The recursion ends at an existing
  // folder or an empty path.
  if (Error err = MakeDirs(dir.parent_path()); err) return err;
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir.string());
  return Error();
}

}  // namespace

// Expects the extension without its dot and in lower case; "yml" is an alias, while "JSON" or an
// empty text is refused.
Result<std::string> NewFormatFromExt(std::string_view ext) {
  if (ext == "json" || ext == "toml" || ext == "yaml") return std::string(ext);
  if (ext == "yml") return std::string("yaml");
  return Fail(ErrInvalidFileType);
}

Result<std::string> IndentedJSON(const nlohmann::ordered_json& value) {
  std::string out;
  if (Error err = WriteJSON(value, 0, out)) return Fail(err);
  return out;
}

Result<std::string> YAMLToJSON(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  std::string out;
  // Walking the nodes can throw as well as loading them, so it has its own guard.
  try {
    if (Error err = YAMLNodeToJSON(root, 0, out)) return Fail(err);
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  return out;
}

Result<std::string> JSONToYAML(std::string_view json) {
  // With exceptions switched off, a syntax error yields a discarded value, which is checked on the
  // next line.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(json, nullptr, false);
  if (v.is_discarded()) return Fail(NewError("json: invalid JSON text"));
  YAML::Emitter e;
  e.SetIndent(2);
  e.SetMapFormat(YAML::Block);
  e.SetSeqFormat(YAML::Block);
  try {
    if (Error err = EmitYAML(v, 0, e)) return Fail(err);
  } catch (const std::exception& ex) {
    return Fail(Errorf("yaml: {}", ex.what()));
  }
  // The emitter records misuse in its state rather than throwing, so the text is valid only after
  // this check.
  if (!e.good()) return Fail(Errorf("yaml: {}", e.GetLastError()));
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

namespace {

// A TOML decode error that names where the fault is: the line and column
// and the offending line with its neighbours, which a user needs to mend
// the file. It wraps the decoder's error.
class PositionedTOMLError final : public ErrorRecord {
 public:
  // The cause must contain a toml::DecodeError, since the pointer is used unchecked; TOMLToJSON
  // tests this first. The lookup goes through cause_ because the parameter has been moved from.
  explicit PositionedTOMLError(Error cause) : cause_(std::move(cause)) {
    const auto* de = cause_.As<toml::DecodeError>();
    auto [line, column] = de->Position();
    text_ =
        fmt::format("toml: line {}, column {}: {}\n{}", line, column, de->Message(), de->String());
  }
  std::string Text() const override { return text_; }
  // Exposes the decoder's error, so callers can still find it behind the longer text.
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  std::string text_;
};

}  // namespace

Result<std::string> TOMLToJSON(std::string_view doc) {
  toml::Value v;
  if (Error err = toml::Unmarshal(doc, &v)) {
    if (err.As<toml::DecodeError>() != nullptr) {
      return Fail(Error(std::make_shared<PositionedTOMLError>(std::move(err))));
    }
    return Fail(err);
  }
  std::string out;
  if (Error err = TOMLValueToJSON(v, 0, out)) return Fail(err);
  return out;
}

Result<std::string> JSONToTOML(std::string_view json) {
  TOMLBuilder b;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &b);
  // Covers syntax errors and also nesting beyond the limit, which reaches the caller under the
  // same message.
  if (!ok || b.failed) return Fail(NewError("json: invalid JSON text"));
  return toml::Marshal(b.root);
}

Result<std::string> DecodeToJSON(std::istream& in, std::string_view format) {
  auto data = ReadAll(in);
  if (!data) return Fail(data.error());
  // JSON passes through unparsed, so syntax errors in it are left for the caller's reader to find.
  if (format == "json") return data;
  if (format == "yaml") return YAMLToJSON(*data);
  if (format == "toml") return TOMLToJSON(*data);
  // Only the three canonical names match. "yml" has to go through NewFormatFromExt first.
  return Fail(ErrInvalidFormat);
}

// read_record runs only after a successful conversion, and the view it gets is valid only during
// that call.
Error Decode(std::istream& in, std::string_view format,
             const std::function<Error(std::string_view json)>& read_record) {
  auto json = DecodeToJSON(in, format);
  if (!json) return json.error();
  return read_record(*json);
}

// Every format starts from the JSON text, so depth and non-finite errors are the same for all. It
// also means a double 5.0 prints as 5 and reaches YAML and TOML as an integer.
Result<std::string> EncodeText(std::string_view format, const nlohmann::ordered_json& value) {
  auto json = IndentedJSON(value);
  if (!json) return json;
  if (format == "json") return json;
  if (format == "yaml") return JSONToYAML(*json);
  if (format == "toml") return JSONToTOML(*json);
  return Fail(ErrInvalidFormat);
}

Error Encode(std::ostream& out, std::string_view format, const nlohmann::ordered_json& value) {
  // The text is complete before the first byte is written, so a failed conversion leaves the
  // stream untouched.
  auto text = EncodeText(format, value);
  if (!text) return text.error();
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushing pushes buffered bytes out now, so that a late write error shows in the check below.
  out.flush();
  if (!out) return NewError("write: output error");
  return Error();
}

// Splits a path into its absolute form, format and name. For "conf/my.cfg.yaml" the format is
// "yaml" and the stem "my.cfg"; the name is the first run of name characters in that stem. Without
// a dot the format stays empty, and for ".json" the name does too.
Result<PathInfo> ProcessPath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Errorf("abs {}: {}", path, ec.message()));
  PathInfo info;
  info.path = abs.lexically_normal().string();
  std::string_view p = path;
  std::size_t sep = p.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? p : p.substr(sep + 1);
  std::size_t dot = base.rfind('.');
  std::string_view stem = base;
  if (dot != std::string_view::npos) {
    // The raw extension is stored without checking it; an unknown one is not an error here.
    info.format = std::string(base.substr(dot + 1));
    stem = base.substr(0, dot);
  }
  std::size_t b = 0;
  while (b < stem.size() && !stringutil::IsNameChar(stem[b])) ++b;
  std::size_t e = b;
  while (e < stem.size() && stringutil::IsNameChar(stem[e])) ++e;
  info.name = std::string(stem.substr(b, e - b));
  return info;
}

Result<std::string> ImportFile(Importer& importer, std::string_view name, std::string_view path) {
  auto info = ProcessPath(path);
  if (!info) return Fail(info.error());
  std::ifstream in(info->path, std::ios::binary);
  if (!in.is_open()) return Fail(ErrnoError("open", info->path));
  // A name from the caller wins over the one derived from the file. The name used is returned, so
  // the caller learns it either way.
  std::string used = name.empty() ? info->name : std::string(name);
  if (Error err = importer.Import(in, used, info->format)) return Fail(err);
  return used;
}

// Writes the record to a temporary file and renames that over the target, so readers see the old
// content or the complete new one. An existing target is replaced, and the result has the
// temporary file's mode 0600.
Result<std::string> ExportFile(Exporter& exporter, std::string_view name, std::string_view path) {
  auto info = ProcessPath(path);
  if (!info) return Fail(info.error());
  std::string used = name.empty() ? info->name : std::string(name);
  // The export is made in memory first: a failed export then touches no file.
  std::ostringstream buf;
  if (Error err = exporter.Export(buf, used, info->format)) return Fail(err);
  std::string data = std::move(buf).str();

  std::filesystem::path target(info->path);
  if (Error err = MakeDirs(target.parent_path())) return Fail(err);
  // The temporary file lives in the target's folder because rename works only within one file
  // system. mkstemp replaces the trailing X characters in place, so tmp holds the real name
  // afterwards.
  std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Fail(ErrnoError("open", info->path));
  Error err;
  std::size_t off = 0;
  // write may take only part of the data, so the loop continues from off. An interrupted call is
  // repeated, and a call that makes no progress counts as a failure.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = ErrnoError("write", info->path);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", info->path);
  // The descriptor is closed even after a failure, but its error is kept only when there was no
  // earlier one.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", info->path);
  if (!err && ::rename(tmp.c_str(), info->path.c_str()) != 0) {
    err = ErrnoError("rename", info->path);
  }
  if (err) {
    // After any failure the temporary file is removed. If that fails too, both errors are reported
    // together, unless the file was already gone.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      err = AppendErrors(Error(), {err, ErrnoError("remove", tmp)});
    }
    return Fail(err);
  }
  return used;
}

}  // namespace qv::configutil
