// Time and duration text: parsed values print as text that parses to the
// same value; zone names from outside are only looked up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "01_vocab/base/time.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);

  if (auto t = qv::Time::ParseRFC3339(text)) {
    std::string printed = t->FormatRFC3339();
    auto again = qv::Time::ParseRFC3339(printed);
    if (!again || *again != *t || again->OffsetSeconds() != t->OffsetSeconds()) {
      qv::fuzz::Fail("RFC 3339 text does not read back", printed);
    }
    (void)t->FormatRFC3339Seconds();
    (void)t->Civil();
    (void)t->UTC().FormatRFC3339();
    (void)t->UnixNano();
  }
  if (auto d = qv::ParseDuration(text)) {
    std::string printed = qv::FormatDuration(*d);
    auto again = qv::ParseDuration(printed);
    if (!again || *again != *d) qv::fuzz::Fail("duration text does not read back", printed);
  }
  if (auto loc = qv::Location::Load(text)) {
    (void)(*loc)->Lookup(0);
    (void)qv::Time::FromUnix(1700000000).In(*loc).FormatRFC3339();
  }
  return 0;
}
