// The context-data tree: what the nodes of one strategy run publish for the
// nodes after them.
//
// The tree is a map of Values whose inner nodes are maps; a path is keys
// joined by "." and the empty path names the whole tree. A context carries
// the root under a key private to this file. The root is shared, never
// copied: AddToContext changes it in place, so every context of a run sees
// every value published so far. The system writes "symbol" (the symbol's
// code), "tools.<context id>.<key>" and "outcomes.<context id>.<key>".
//
// Thread safety: the tree has no lock. One strategy run (or one binding) is
// one task and only that task reads and writes its tree.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_CONTEXT_DATA_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_CONTEXT_DATA_H_

#include <optional>
#include <string_view>

#include "01_vocab/base/context.h"
#include "07_strategy/strategy/stratutil/value.h"

namespace qv::stratutil {

// Stores value at path, creating the maps along the way (a leaf on the way
// is replaced by a new map) and replacing what the last key held. Returns a
// context carrying the tree: ctx itself when it already carries one, else a
// child of ctx with a new tree. An empty path returns ctx unchanged.
qv::Context AddToContext(const qv::Context& ctx, std::string_view path, Value value);

// A child of ctx carrying a new, empty tree, whatever ctx carries: each
// strategy run and each binding starts from its own tree.
qv::Context NewContextData(const qv::Context& ctx);

// The value at path, or nullopt when the context carries no tree, a step on
// the way is not a map, or the last key is missing. The empty path gives the
// whole tree (as a map value).
std::optional<Value> FromContext(const qv::Context& ctx, std::string_view path);

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_CONTEXT_DATA_H_
