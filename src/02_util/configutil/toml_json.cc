// TOML to and from JSON text, through the TOML codec's generic value.
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/configutil/codec.h"
#include "02_util/configutil/codec_internal.h"
#include "02_util/configutil/core.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/toml/decoder.h"
#include "02_util/toml/encoder.h"
#include "02_util/toml/errors.h"
#include "02_util/toml/value.h"

namespace qv::configutil {

namespace {

using codec_internal::FloatText;
using codec_internal::kMaxDepth;
using codec_internal::QuoteJSON;

// Appends v as compact JSON, testing the alternatives of the value one by one. On an error out
// holds a partial text, which TOMLToJSON discards.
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
    // JSON has no date type, so the offset time and the three local kinds below become strings.
    // The way back through JSONToTOML keeps them as strings.
    QuoteJSON(tm->FormatRFC3339(), out);
  } else if (const auto* dt = v.GetIf<toml::LocalDateTime>()) {
    QuoteJSON(dt->String(), out);
  } else if (const auto* d = v.GetIf<toml::LocalDate>()) {
    QuoteJSON(d->String(), out);
  } else if (const auto* lt = v.GetIf<toml::LocalTime>()) {
    QuoteJSON(lt->String(), out);
  } else if (const auto* n = v.GetIf<toml::NumberText>()) {
    // Written without quotes, so the digits pass through unchanged.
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
  // The open containers, outermost first, as pointers into the tree under root. They stay valid
  // because values are added only to the innermost one: a growing array may move its elements, but
  // none of those is open at that time.
  std::vector<toml::Value*> stack;
  // The key read last. A nested object overwrites it, which does no harm because Open stores the
  // container and takes its address before the next key arrives.
  std::string pending_key;
  bool failed = false;

  // Stores a value where the parser stands: as the root, under the pending key or at the end of
  // the array.
  bool Put(toml::Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return true;
    }
    toml::Value* top = stack.back();
    // Assignment replaces an earlier value, so {"a":1,"a":2} keeps 2.
    if (auto* t = top->GetIf<toml::Value::Table>()) {
      (*t)[pending_key] = std::move(v);
    } else if (auto* a = top->GetIf<toml::Value::Array>()) {
      a->push_back(std::move(v));
    }
    return true;
  }
  // Finds the place where Put has just stored a value. It has to follow Put directly: before that,
  // the array could be empty and back() would have no element.
  toml::Value* Last() {
    if (stack.empty()) return &root;
    toml::Value* top = stack.back();
    if (auto* t = top->GetIf<toml::Value::Table>()) return &(*t)[pending_key];
    return &top->GetIf<toml::Value::Array>()->back();
  }
  // The stack size is the depth of the new container, so this is the same bound as in
  // TOMLValueToJSON. Returning false makes the parser stop at once. Put moves the value, so the
  // address to push is that of the stored one.
  bool Open(toml::Value v) {
    if (stack.size() > static_cast<std::size_t>(kMaxDepth)) return failed = true, false;
    Put(std::move(v));
    stack.push_back(Last());
    return true;
  }

  bool null() { return Put(toml::Value()); }
  bool boolean(bool b) { return Put(toml::Value(b)); }
  bool number_integer(int64_t i) { return Put(toml::NumberText{std::to_string(i)}); }
  bool number_unsigned(uint64_t u) { return Put(toml::NumberText{std::to_string(u)}); }
  // The source text is kept and the parsed double ignored: 0.10 stays 0.10 and long decimals lose
  // no digits.
  bool number_float(double, const std::string& text) { return Put(toml::NumberText{text}); }
  bool string(std::string& s) { return Put(toml::Value(std::move(s))); }
  // JSON text has no binary values, but the parser's handler interface requires this member.
  bool binary(nlohmann::json::binary_t&) { return failed = true, false; }
  bool start_object(std::size_t) { return Open(toml::Value(toml::Value::Table{})); }
  bool key(std::string& k) {
    pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    // The parent is on top again and receives whatever comes next.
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

// A TOML decode error that names where the fault is: the line and column
// and the offending line with its neighbours, which a user needs to mend
// the file. It wraps the decoder's error.
class PositionedTOMLError final : public ErrorRecord {
 public:
  // The cause must hold a toml::DecodeError, as the pointer is used without a test; TOMLToJSON
  // checks that before it builds one.
  explicit PositionedTOMLError(Error cause) : cause_(std::move(cause)) {
    const auto* de = cause_.As<toml::DecodeError>();
    auto [line, column] = de->Position();
    text_ =
        fmt::format("toml: line {}, column {}: {}\n{}", line, column, de->Message(), de->String());
  }
  std::string Text() const override { return text_; }
  // Lets a caller still reach the decoder's own error through this one.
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
  // The limit applies to the JSON produced, not to the TOML read, so it is tested at the end.
  if (out.size() > kMaxDocumentSize) return Fail(ErrDocumentTooLarge);
  return out;
}

Result<std::string> JSONToTOML(std::string_view json) {
  // Nesting is checked on the raw text, before the parser and the builder do any work on it.
  if (!jsonutil::NestsWithin(json)) return Fail(jsonutil::ErrTooDeep);
  TOMLBuilder b;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &b);
  // A refusal by the builder, such as one for depth, ends here with the same message as a syntax
  // error.
  if (!ok || b.failed) return Fail(NewError("json: invalid JSON text"));
  return toml::Marshal(b.root);
}

}  // namespace qv::configutil
