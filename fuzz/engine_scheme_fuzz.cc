// The engine configuration scheme, as the API's configuration body and as
// the stored form: whatever reads writes text that reads back to the same
// text, and secrets taken out for an answer come back from the stored
// scheme.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "07_strategy/config/config.h"
#include "07_strategy/config/scheme.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace config = qv::config;

void RoundTrip(const config::Scheme& s) {
  (void)s.Validate().Text();
  auto text = s.MarshalJSON();
  if (!text) return;
  auto again = config::Scheme::FromText(*text);
  if (!again)
    qv::fuzz::Fail("a written scheme does not read back", again.error().Text() + "\n" + *text);
  auto second = again->MarshalJSON();
  if (!second || *second != *text) qv::fuzz::Fail("scheme text is not stable", *text);

  auto bare = s.WithoutSecrets();
  if (!bare) return;
  auto restored = (*bare)->WithSecretsOf(s);
  if (!restored) qv::fuzz::Fail("secrets cannot be put back", restored.error().Text());
  auto back = (*restored)->MarshalJSON();
  // WithSecretsOf gives the scheme to store, which never writes "scouts"
  // with an empty token: compare with s in that form.
  config::Scheme stored = s;
  stored.scouts_shown = false;
  auto want = stored.MarshalJSON();
  if (!want) qv::fuzz::Fail("a scheme to store cannot be written", want.error().Text());
  if (!back || *back != *want) {
    qv::fuzz::Fail("secrets do not survive WithoutSecrets then WithSecretsOf",
                   *want + "\n" + (back ? *back : back.error().Text()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  // The stored form.
  if (auto s = config::Scheme::FromText(text)) RoundTrip(*s);
  // The API's body: {"name", "scheme"}.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  if (auto in = config::InputFromJSON(j); in && in->Scheme) RoundTrip(*in->Scheme);
  return 0;
}
