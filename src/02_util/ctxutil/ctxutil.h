// Context helpers shared by the components.
#ifndef QV_02_UTIL_CTXUTIL_CTXUTIL_H_
#define QV_02_UTIL_CTXUTIL_CTXUTIL_H_

#include <initializer_list>
#include <span>
#include <utility>

#include "01_vocab/base/context.h"

namespace qv::ctxutil {

// Whether err is (along its chain) a cancellation or an expired deadline.
bool IsInterrupted(const Error& err);

// A cancellable child of parent; with a positive time-out it also ends once
// the time-out has passed. Zero or negative means no time limit.
ScopedContext WithCancel(const Context& parent, Duration timeout);

// A context that ends as soon as any of contexts ends, with that one's
// reason; the first reason stays. It ends with its owner at the latest.
ScopedContext MultiContext(std::span<const Context> contexts);
ScopedContext MultiContext(std::initializer_list<Context> contexts);

}  // namespace qv::ctxutil

#endif  // QV_02_UTIL_CTXUTIL_CTXUTIL_H_
