/*
 * Walks the current stack with Boost and copies it, outermost frame first, into Frame records,
 * asking the dynamic loader for each address's module and load base.
 */
#include "03_log/crash/stacktrace.h"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>

namespace qv::crash {

namespace {

constexpr std::size_t kMaxFrames = 256;

}  // namespace

// Kept out of line so that the one frame dropped below is this function and not its caller.
[[gnu::noinline]] Stacktrace CaptureStack(std::size_t skip) {
  // Boost's first frame is this function; the caller's frame comes next.
  boost::stacktrace::stacktrace raw(1, kMaxFrames);
  Stacktrace out;
  if (raw.size() <= skip) return out;
  std::size_t keep = raw.size() - skip;
  out.reserve(keep);
  // With 5 raw frames and skip 1, i runs from 4 down to 1, leaving out raw[0], the innermost.
  for (std::size_t i = raw.size(); i-- > skip;) {
    const auto& f = raw[i];
    Frame frame;
    frame.address = reinterpret_cast<uintptr_t>(f.address());
    frame.function = f.name();
    Dl_info info{};
    if (dladdr(f.address(), &info) != 0) {
      if (info.dli_fname) frame.module = info.dli_fname;
      frame.module_offset = frame.address - reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace qv::crash
