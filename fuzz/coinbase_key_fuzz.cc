// The Coinbase key text of a configuration's "secret": whatever form it
// takes (PEM text with real or escaped line breaks, standard Base64 of a PEM
// text), an accepted text reads the same key in every other form, and a
// refused one fails validation with the decoder's own reason.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "02_util/validation/errors.h"
#include "10_exchange/live/coinbase/config.h"
#include "10_exchange/live/coinbase/token.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace coinbase = qv::coinbase;

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                       uint32_t(uint8_t(data[i + 2]));
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The key the form reads, which must be the one the secret read.
void SameKey(const std::string& form, const std::string& point, std::string_view which) {
  auto key = coinbase::DecodeSecret(form);
  if (!key) qv::fuzz::Fail(which, key.error().Text());
  if ((*key)->PublicPoint() != point) qv::fuzz::Fail(which, "another key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string secret(qv::fuzz::AsText(data, size));
  auto key = coinbase::DecodeSecret(secret);

  coinbase::Config c;
  c.Key = "k";
  c.Secret = secret;
  const qv::Error invalid = c.Validate();
  if (key && invalid) qv::fuzz::Fail("a decodable key fails validation", invalid.Text());
  if (!key) {
    if (!invalid) qv::fuzz::Fail("a key that does not decode validates", key.error().Text());
    const auto* errs = invalid.As<qv::validation::Errors>();
    if (errs == nullptr) qv::fuzz::Fail("validation gives no field errors", invalid.Text());
    // Texts of the accepted forms are refused with the decoder's reason.
    if (!secret.empty() && (coinbase::IsPEMText(secret) || coinbase::Base64Decode(secret))) {
      const std::string want =
          fmt::format(R"({{"secret":{}}})", nlohmann::json(key.error().Text()).dump());
      if (errs->MarshalJSON() != want)
        qv::fuzz::Fail("not the decoder's reason", errs->MarshalJSON());
    }
    return 0;
  }
  const std::string point = (*key)->PublicPoint();
  if (point.size() != 65) qv::fuzz::Fail("no public point");
  if (coinbase::IsPEMText(secret)) {
    SameKey(Base64(secret), point, "Base64 of the PEM text");
    const std::string_view trimmed = qv::fuzz::AsText(data, size);
    std::size_t b = 0, e = trimmed.size();
    while (b < e && (trimmed[b] == ' ' || (trimmed[b] >= '\t' && trimmed[b] <= '\r'))) ++b;
    while (e > b && (trimmed[e - 1] == ' ' || (trimmed[e - 1] >= '\t' && trimmed[e - 1] <= '\r')))
      --e;
    SameKey(Escaped(trimmed.substr(b, e - b)), point, "the PEM text with escaped line breaks");
  }
  return 0;
}
