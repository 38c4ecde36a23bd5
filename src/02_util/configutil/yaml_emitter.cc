// JSON text to YAML: block style, keys sorted, texts that would read as
// something else quoted.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "02_util/configutil/codec.h"
#include "02_util/configutil/codec_internal.h"
#include "02_util/jsonutil/parse.h"

namespace qv::configutil {

namespace {

using codec_internal::FloatText;
using codec_internal::kMaxDepth;
using codec_internal::YAMLNeedsQuotes;

// The first non-character (U+FFFE, U+FFFF and the last two code points of
// every other plane) in valid UTF-8 text, or 0. YAML cannot write them (the
// emitter would put U+FFFD in their place), so export refuses such texts.
char32_t NonCharacter(const std::string& s) {
  // Assumes valid UTF-8. Continuation bytes are at most 0xBF, so the test for 0xEF passes over
  // them as well as over the lead bytes of lower code points.
  for (size_t i = 0; i < s.size(); i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0xEF || i + 2 >= s.size()) continue;
    char32_t cp = 0;
    if (b == 0xEF) {
      // The lead byte 0xEF stands for the top four bits 0xF. EF BF BE gives 0xF000 | 0xFC0 | 0x3E
      // = 0xFFFE.
      cp = 0xF000 | (static_cast<char32_t>(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    } else if (b >= 0xF0 && i + 3 < s.size()) {
      cp = (static_cast<char32_t>(b & 0x07) << 18) |
           (static_cast<char32_t>(s[i + 1] & 0x3F) << 12) |
           (static_cast<char32_t>(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    }
    // The mask drops the lowest bit and the plane number, so one comparison finds both code points
    // in every plane: F0 9F BF BE decodes to 0x1FFFE, and masking leaves 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return cp;
  }
  return 0;
}

Error CheckText(const std::string& s) {
  if (char32_t cp = NonCharacter(s)) {
    return Errorf("yaml: cannot write the non-character U+{:04X}", static_cast<uint32_t>(cp));
  }
  return Error();
}

// Feeds v to the emitter depth first. Manipulators such as DoubleQuoted, Flow and LongKey affect
// just the next item, so each is sent directly before the item it is meant for.
Error EmitYAML(const nlohmann::ordered_json& v, int depth, YAML::Emitter& e) {
  if (depth > kMaxDepth) return NewError("yaml: value nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        // Block style has no way to write an empty collection, so it is written in flow style as
        // {}.
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return Error();
      }
      // Pointers avoid copying the keys; they hold because v does not change during the walk.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // The comparison is by bytes: "B" sorts before "a", and "item10" before "item2".
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      e << YAML::BeginMap;
      for (const std::string* k : keys) {
        // A simple key may take at most 1024 characters, and escapes take
        // up to four a byte: longer keys are written as explicit keys.
        if (Error err = CheckText(*k)) return err;
        // At four characters a byte, 255 bytes take 1020 characters and the two quotes make 1022;
        // with 256 bytes it would be 1026.
        if (k->size() > 255) e << YAML::LongKey;
        e << YAML::Key;
        if (YAMLNeedsQuotes(*k)) e << YAML::DoubleQuoted;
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
      if (Error err = CheckText(s)) return err;
      // The string "yes" or "12" would read back as a boolean or a number if written plain. Quotes
      // needed for YAML syntax, as in "a: b", are left to the emitter.
      if (YAMLNeedsQuotes(s)) e << YAML::DoubleQuoted;
      e << s;
      return Error();
    }
    case nlohmann::json::value_t::boolean:
      // Booleans and numbers go out as ready-made plain text, so the emitter's own number
      // formatting and precision play no part.
      e << (v.get<bool>() ? "true" : "false");
      return Error();
    case nlohmann::json::value_t::number_integer:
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

}  // namespace

Result<std::string> JSONToYAML(std::string_view json) {
  nlohmann::ordered_json v = jsonutil::Parse<nlohmann::ordered_json>(json);
  // Bad JSON shows up as a discarded value, not as an exception.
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
  // The emitter records misuse in its state instead of throwing, so the text may be taken only
  // after this test.
  if (!e.good()) return Fail(Errorf("yaml: {}", e.GetLastError()));
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

}  // namespace qv::configutil
