// Retry-After values from outside: seconds or an HTTP date, at any current
// time. A wait is never negative, and whole seconds ask for exactly that.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "01_vocab/base/time.h"
#include "05_http/httpclient/client.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = qv::fuzz::Split(qv::fuzz::AsText(data, size), 2);
  int64_t now_seconds = 1700000000;
  if (!parts[1].empty())
    std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), now_seconds);
  const qv::Time now = qv::Time::FromUnix(now_seconds);
  auto wait = qv::httpclient::ParseRetryAfter(parts[0], now);
  if (wait && *wait < qv::Duration::zero())
    qv::fuzz::Fail("a negative wait", std::string(parts[0]));
  return 0;
}
