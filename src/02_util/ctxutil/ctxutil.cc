/*
 * Small context helpers that pick a case and leave the work to the base context functions.
 */
#include "02_util/ctxutil/ctxutil.h"

namespace qv::ctxutil {

bool IsInterrupted(const Error& err) {
  return err && (err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded));
}

ScopedContext WithCancel(const Context& parent, Duration timeout) {
  // Zero must not reach WithTimeout: 0s and -1s both give a child without a deadline.
  if (timeout.count() > 0) return WithTimeout(parent, timeout);
  return qv::WithCancel(parent);
}

ScopedContext MultiContext(std::span<const Context> contexts) { return WithAnyOf(contexts); }

ScopedContext MultiContext(std::initializer_list<Context> contexts) {
  return WithAnyOf(std::span<const Context>(contexts.begin(), contexts.size()));
}

}  // namespace qv::ctxutil
