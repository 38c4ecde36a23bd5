// Call stacks for crash reports.
//
// A stack is captured where a fault is reported (the catch boundary), not
// where it was thrown: C++ keeps no portable record of the throw site.
// Frames carry the code address and, where the dynamic loader knows them,
// the function's name and the module with the address's offset inside it,
// which is what symbolisation tools need (addr2line -e <module> <offset>).
//
// Thread safety: CaptureStack may be called from any thread.
#ifndef QV_03_LOG_CRASH_STACKTRACE_H_
#define QV_03_LOG_CRASH_STACKTRACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::crash {

struct Frame {
  std::string function;  // empty when the symbol is not exported
  std::string module;    // path of the executable or library; may be empty
  uintptr_t address = 0;
  uintptr_t module_offset = 0;  // address relative to the module's load address
};

// Frames ordered from the outermost to the innermost.
using Stacktrace = std::vector<Frame>;

// The current stack, outermost frame first, without the skip innermost
// frames; the innermost frame counted is the caller of CaptureStack. Empty
// when the stack holds no more than skip frames.
Stacktrace CaptureStack(std::size_t skip);

}  // namespace qv::crash

#endif  // QV_03_LOG_CRASH_STACKTRACE_H_
