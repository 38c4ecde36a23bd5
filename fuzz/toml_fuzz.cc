// TOML documents decoded into generic values: a document that decodes must
// encode, the encoded text must decode to the same value, and encoding that
// value again must give the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "02_util/toml/decoder.h"
#include "02_util/toml/encoder.h"
#include "02_util/toml/errors.h"
#include "fuzz/fuzz_support.h"

namespace {

using qv::toml::Value;

// Equality with not-a-number equal to itself (the encoder writes "nan").
bool Same(const Value& a, const Value& b) {
  if (a.variant().index() != b.variant().index()) return false;
  if (const auto* t = a.GetIf<Value::Table>()) {
    const auto& u = *b.GetIf<Value::Table>();
    if (t->size() != u.size()) return false;
    for (auto i = t->begin(), j = u.begin(); i != t->end(); ++i, ++j) {
      if (i->first != j->first || !Same(i->second, j->second)) return false;
    }
    return true;
  }
  if (const auto* x = a.GetIf<Value::Array>()) {
    const auto& y = *b.GetIf<Value::Array>();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); i++) {
      if (!Same((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* f = a.GetIf<double>()) {
    double g = *b.GetIf<double>();
    if (std::isnan(*f) || std::isnan(g)) return std::isnan(*f) && std::isnan(g);
    return *f == g && std::signbit(*f) == std::signbit(g);
  }
  if (const auto* t = a.GetIf<qv::Time>()) {
    const auto& u = *b.GetIf<qv::Time>();
    return *t == u && t->OffsetSeconds() == u.OffsetSeconds();
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc = qv::fuzz::AsText(data, size);
  Value v;
  if (qv::Error err = qv::toml::Unmarshal(doc, &v)) {
    // The error's text and position display must be sound for any input.
    std::string text = err.Text();
    if (const auto* de = err.As<qv::toml::DecodeError>()) {
      auto [line, column] = de->Position();
      if (line < 1 || column < 1) qv::fuzz::Fail("decode error without a position", text);
      text = de->String();
    }
    return 0;
  }
  auto text = qv::toml::Marshal(v);
  if (!text) qv::fuzz::Fail("a decoded document does not encode", text.error().Text());
  Value again;
  if (qv::Error err = qv::toml::Unmarshal(*text, &again)) {
    qv::fuzz::Fail("an encoded document does not decode", err.Text() + "\n" + *text);
  }
  if (!Same(v, again)) qv::fuzz::Fail("encoding and decoding changed the value", *text);
  auto second = qv::toml::Marshal(again);
  if (!second || *second != *text) qv::fuzz::Fail("encoding is not stable", *text);
  return 0;
}
