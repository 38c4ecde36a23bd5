// YAML to JSON text, by the YAML 1.1 rules for plain scalars.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/configutil/codec.h"
#include "02_util/configutil/codec_internal.h"
#include "02_util/configutil/core.h"

namespace qv::configutil {

namespace {

using codec_internal::FloatText;
using codec_internal::kMaxDepth;
using codec_internal::QuoteJSON;

enum class Kind { kNull, kBool, kInt, kFloat, kString };

// The result of resolving a plain scalar. flag has a meaning for kBool alone and json for kInt and
// kFloat; the default kind makes an untouched Scalar a text.
struct Scalar {
  Kind kind = Kind::kString;
  bool flag = false;
  std::string json;  // the JSON text of a number
};

// The match is exact, so odd spellings such as "tRUE" are in none of the lists and stay texts.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YAMLFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  // Skips a run of digits and tells whether there was at least one. After a leading digit run and
  // a point the answer is ignored, because "1." is allowed.
  auto digits = [&] {
    std::size_t st = i;
    while (i < s.size() && stringutil::IsASCIIDigit(s[i])) ++i;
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
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Everything must be used up: "1.2.3" stops at its second point and is no float.
  return i == s.size();
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool JSONNumberSyntax(std::string_view s) {
  // Stricter than the YAML form: "+1", ".5", "1." and "01.5" fail here, and Resolve has to rewrite
  // such numbers.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && stringutil::IsASCIIDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t st = i;
    while (i < s.size() && stringutil::IsASCIIDigit(s[i])) ++i;
    if (i == st) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t st = i;
    while (i < s.size() && stringutil::IsASCIIDigit(s[i])) ++i;
    if (i == st) return false;
  }
  return i == s.size();
}

// An integer in Go's base-prefix syntax ("0x1f", "0o17", "017", "0b101").
bool ParseInteger(std::string_view s, std::string& json) {
  bool neg = false;
  std::string_view d = s;
  // The sign goes before the base prefix, so "-0x1f" is read as 0x1f, which is 31, and then
  // negated.
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return false;
  int base = 10;
  // The size test keeps a lone "0" decimal; otherwise it would count as an octal prefix with
  // nothing after it.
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
      // A bare leading zero means octal: "017" is 1 * 8 + 7 = 15. "08" fails on the digit 8 and
      // then passes as a float in Resolve, which writes it as 8.
      base = 8;
      d.remove_prefix(1);
    }
  }
  // A prefix alone, such as "0x", is not a number.
  if (d.empty()) return false;
  uint64_t v = 0;
  for (char c : d) {
    const int digit = stringutil::HexDigitValue(c);
    if (digit < 0 || digit >= base) return false;
    auto b = static_cast<uint64_t>(base);
    auto dg = static_cast<uint64_t>(digit);
    // Tests for overflow before it can happen. In base 10, 1844674407370955161 may take a final 5,
    // which gives UINT64_MAX, but not a 6. A decimal refused here goes on to the float branch of
    // Resolve, which keeps its digits.
    if (v > (UINT64_MAX - dg) / b) return false;
    v = v * b + dg;
  }
  uint64_t u = v;
  if (neg) {
    // A negative number may have the magnitude 2^63, one more than INT64_MAX, which is the lowest
    // int64_t.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // "-0" is written as 0, without the sign.
    json = u == 0 ? "0" : "-" + std::to_string(u);
  } else {
    json = std::to_string(u);
  }
  return true;
}

// Resolves a plain scalar by the YAML 1.1 rules: y, yes, on, true and n, no,
// off, false (lower case, capitalised or upper case) are booleans.
Result<Scalar> Resolve(std::string_view s) {
  // The tests run from fixed words to integers to floats, and what matches none is returned as a
  // text. YAMLNeedsQuotes asks the same function, so what is quoted on export agrees with what is
  // read on import.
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
  // JSON cannot express these values, so they are an error and not silently a text.
  if (OneOf(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                "-.Inf", "-.INF"})) {
    return Fail(Errorf("json: unsupported value: {}", s));
  }
  // A cheap way out for ordinary words. The empty text was handled above, so a first character
  // exists.
  if (s.find_first_of("+-.0123456789") != 0) return r;
  std::string plain(s);
  // Underscores may group digits: "1_000" is read as 1000. The first-character test has already
  // made "_1" a text.
  std::erase(plain, '_');
  // Integers go first because "12" also fits the float syntax, and "0x1f" fits no other form.
  if (ParseInteger(plain, r.json)) {
    r.kind = Kind::kInt;
    return r;
  }
  if (YAMLFloatSyntax(plain)) {
    std::string_view t = plain;
    // from_chars takes a minus sign but no plus.
    if (t.front() == '+') t.remove_prefix(1);
    double d = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), d);
    if (res.ec != std::errc() || !std::isfinite(d)) return r;  // out of range: a text
    // Examples: "+1.50" is kept as 1.50, while ".5" is rewritten as 0.5 and "1." as 1.
    r.kind = Kind::kFloat;
    // Keep the literal digits when they are already a JSON number, so that
    // decimals lose no precision on the way.
    r.json = JSONNumberSyntax(t) ? std::string(t) : FloatText(d);
    return r;
  }
  return r;
}

Error YAMLNodeToJSON(const YAML::Node& n, int depth, std::string& out);

// JSON member names are strings, so the key is resolved first and its value then spelled out: yes
// becomes "true" and 0x1f becomes "31". A float key keeps its source text.
Error YAMLKeyText(const YAML::Node& k, std::string& out) {
  if (!k.IsScalar() && !k.IsNull()) return NewError("yaml: mapping keys must be scalars");
  std::string text = k.IsNull() ? "null" : k.Scalar();
  // The tag "?" marks a plain scalar without a tag. Quoted or tagged keys skip the rules, so a
  // quoted "yes" stays yes.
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

// Appends the JSON for n, following aliases as if their content stood in place. The depth test
// also ends an alias that contains itself.
Error YAMLNodeToJSON(const YAML::Node& n, int depth, std::string& out) {
  if (depth > kMaxDepth) return NewError("yaml: document nested too deeply");
  // Aliases repeat what they name: a few lines can stand for gigabytes.
  if (out.size() > kMaxDocumentSize) return ErrDocumentTooLarge;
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
      // Other tags do not change the reading: a 3 tagged as a float is still resolved as the
      // integer 3.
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
    // Null and undefined nodes end here, so an empty document becomes null.
    default:
      out += "null";
      return Error();
  }
}

// The size of the JSON text a YAML document stands for, aliases expanded,
// counted over the parser's events without building anything: a few lines
// of aliases of aliases can stand for gigabytes. Counts saturate at cap.
class ExpansionCounter final : public YAML::EventHandler {
 public:
  explicit ExpansionCounter(uint64_t cap) : cap_(cap) {}
  uint64_t total() const { return total_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, 5); }
  // Adds the size noted when the anchored node was finished. Nothing is walked again, so the work
  // follows the number of events while the count grows as if every copy were written out.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An alias of a node still open names itself; the depth bound of the
    // conversion refuses that.
    Add(anchor < sizes_.size() ? sizes_[anchor] : 0);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    // With these weights a sequence of two scalars "abc" counts 2 + 6 + 6 = 14, and each alias of
    // it adds 14 more.
    Leaf(anchor, value.size() + 3);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({anchor, 2});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({anchor, 2});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    uint64_t size;
  };
  // b is cut to the cap before the addition and a is already within it, so the sum cannot wrap for
  // a cap below half the uint64_t range. With a cap of 100, 90 and 50 give 100.
  uint64_t Sum(uint64_t a, uint64_t b) const { return std::min(cap_, a + std::min(cap_, b)); }
  // Goes to the innermost open container, or to the total when none is open. The total therefore
  // grows only when a top-level node is complete.
  void Add(uint64_t n) {
    uint64_t& into = open_.empty() ? total_ : open_.back().size;
    into = Sum(into, n);
  }
  // Anchors are small numbers given out by the parser, so they index the vector directly; gaps are
  // filled with 0.
  void Name(YAML::anchor_t anchor, uint64_t n) {
    if (anchor == YAML::NullAnchor) return;
    if (sizes_.size() <= anchor) sizes_.resize(anchor + 1, 0);
    sizes_[anchor] = n;
  }
  void Leaf(YAML::anchor_t anchor, uint64_t n) {
    Name(anchor, n);
    Add(n);
  }
  // The entry is copied and removed before Add runs, so that its size goes to the parent and not
  // back to itself.
  void Close() {
    if (open_.empty()) return;
    Open done = open_.back();
    open_.pop_back();
    Name(done.anchor, done.size);
    Add(done.size);
  }

  uint64_t cap_;
  uint64_t total_ = 0;
  std::vector<Open> open_;
  std::vector<uint64_t> sizes_;  // by anchor
};

}  // namespace

bool codec_internal::YAMLNeedsQuotes(const std::string& s) {
  // A plain scalar loses white space and line breaks at its ends (a
  // trailing carriage return reads as the end of the line).
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (!s.empty() && (blank(s.front()) || blank(s.back()))) return true;
  auto r = Resolve(s);
  // A text that fails to resolve, such as ".inf", needs quotes as well. "yes" and the empty text
  // need them because they resolve to a boolean and to null; "1.2.3" is a text and does not.
  return !r || r->kind != Kind::kString;
}

// Reads the input twice: once as bare events to measure the expanded size, then, if that is within
// the limit, to build the nodes that are converted.
Result<std::string> YAMLToJSON(std::string_view yaml) {
  YAML::Node root;
  try {
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    // The count stops at the cap, so the cap has to be one above the limit; at the limit itself,
    // an oversized document could not be told from one that just fits.
    ExpansionCounter counter(kMaxDocumentSize + 1);
    parser.HandleNextDocument(counter);
    if (counter.total() > kMaxDocumentSize) return Fail(ErrDocumentTooLarge);
    root = YAML::Load(std::string(yaml));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  std::string out;
  // Access to nodes can throw as well as parsing, so the conversion has its own handler and no
  // library exception reaches the caller.
  try {
    if (Error err = YAMLNodeToJSON(root, 0, out)) return Fail(err);
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  return out;
}

}  // namespace qv::configutil
