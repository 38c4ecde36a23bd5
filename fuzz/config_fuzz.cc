// Configuration files as the import reads them: a JSON, YAML or TOML
// document (the first byte chooses) becomes JSON text, which the exchange
// configuration reader and the strategy lists of an engine configuration
// take. Whatever reads is written back: a decoded list must encode to JSON
// that decodes and encodes to the same JSON, and the document's JSON must
// export to every format without crashing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "02_util/configutil/codec.h"
#include "06_records/exchange/config.h"
#include "06_records/exchange/scheme.h"
#include "07_strategy/strategy/outcome/outcomes.h"
#include "07_strategy/strategy/tool/tools.h"
#include "10_exchange/exchange/kinds.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace configutil = qv::configutil;

constexpr std::string_view kFormats[] = {"json", "yaml", "toml"};

template <class List>
void RoundTrip(const nlohmann::json& j) {
  auto list = List::FromJSON(j);
  if (!list) {
    (void)list.error().Text();
    return;
  }
  (void)list->Validate().Text();
  nlohmann::ordered_json out;
  if (qv::Error err = list->MarshalJSON(out)) return;
  std::string text = out.dump();
  auto again = List::FromJSON(nlohmann::json::parse(text));
  if (!again) qv::fuzz::Fail("an encoded list does not decode", again.error().Text() + "\n" + text);
  nlohmann::ordered_json second;
  if (qv::Error err = again->MarshalJSON(second)) {
    qv::fuzz::Fail("a re-decoded list does not encode", err.Text());
  }
  if (second.dump() != text) qv::fuzz::Fail("list encoding is not stable", text);
}

void ReadExchange(const nlohmann::json& j) {
  static const auto kinds =
      std::shared_ptr<const qv::exchange_scheme::ProducerKinds>(qv::exchange::ConnectorKinds());
  auto input = qv::exchange_scheme::InputFromJSON(j, kinds);
  if (!input) {
    (void)input.error().Text();
    return;
  }
  if (!input->Scheme) return;
  (void)input->Scheme->Validate().Text();
  auto text = input->Scheme->MarshalJSON();
  if (!text) return;
  qv::exchange_scheme::ProducerScheme again(kinds);
  if (qv::Error err = again.UnmarshalJSON(*text)) {
    qv::fuzz::Fail("an encoded exchange scheme does not decode", err.Text() + "\n" + *text);
  }
  auto second = again.MarshalJSON();
  if (!second || *second != *text) qv::fuzz::Fail("exchange scheme encoding is not stable", *text);
  (void)input->Scheme->WithoutSecrets();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view format = kFormats[data[0] % 3];
  std::istringstream in(std::string(qv::fuzz::AsText(data + 1, size - 1)));
  auto json_text = configutil::DecodeToJSON(in, format);
  if (!json_text) {
    (void)json_text.error().Text();
    return 0;
  }
  auto j = nlohmann::json::parse(*json_text, nullptr, false);
  if (j.is_discarded()) {
    // JSON documents pass through as they are; the others are converted.
    if (format != "json") qv::fuzz::Fail("the codec's JSON text does not parse", *json_text);
    return 0;
  }

  ReadExchange(j);
  if (j.is_object()) {
    if (auto it = j.find("strategies"); it != j.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (!s.is_object()) continue;
        if (auto t = s.find("tools"); t != s.end()) RoundTrip<qv::tool::Tools>(*t);
        if (auto o = s.find("outcomes"); o != s.end()) RoundTrip<qv::outcome::Outcomes>(*o);
      }
    }
  }

  // Export: each format writes the document or refuses it.
  auto ordered = nlohmann::ordered_json::parse(*json_text, nullptr, false);
  for (std::string_view f : kFormats) {
    auto out = configutil::EncodeText(f, ordered);
    if (!out) continue;
    std::istringstream back(*out);
    auto reread = configutil::DecodeToJSON(back, f);
    if (!reread) {
      qv::fuzz::Fail("an exported document does not import",
                     std::string(f) + ": " + reread.error().Text() + "\n" + *out);
    }
  }
  return 0;
}
