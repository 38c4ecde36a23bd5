/*
 * Keeps a tree of values in a context behind a shared pointer and walks it by dotted paths. A
 * write takes the root from the context, or attaches a new one, then goes down one key per step
 * and builds missing maps; a read makes the same walk but stops at the first gap. Callers must
 * keep the context a write returns, since the first write may have created the tree there.
 */
#include "07_strategy/strategy/stratutil/context_data.h"

#include <memory>
#include <string>
#include <utility>

namespace qv::stratutil {

namespace {

// The key under which a context carries its tree.
const ContextKey<std::shared_ptr<ContextMap>> kTreeKey;

ContextMap* TreeOf(const qv::Context& ctx) {
  const std::shared_ptr<ContextMap>* tree = ctx.Value(kTreeKey);
  return tree != nullptr ? tree->get() : nullptr;
}

}  // namespace

qv::Context NewContextData(const qv::Context& ctx) {
  return WithValue(ctx, kTreeKey, std::make_shared<ContextMap>());
}

qv::Context AddToContext(const qv::Context& ctx, std::string_view path, Value value) {
  if (path.empty()) return ctx;
  qv::Context out = ctx;
  ContextMap* node = TreeOf(ctx);
  if (node == nullptr) {
    auto tree = std::make_shared<ContextMap>();
    // Taken before the move below; out then owns the tree, so node stays valid.
    node = tree.get();
    out = WithValue(ctx, kTreeKey, std::move(tree));
  }
  for (;;) {
    // Empty keys count: ".permit" is stored as "permit" inside the map under "".
    const std::size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (dot == std::string_view::npos) {
      auto it = node->entries.find(key);
      if (it != node->entries.end()) {
        it->second = std::move(value);
      } else {
        node->entries.emplace(key, std::move(value));
      }
      return out;
    }
    auto it = node->entries.find(key);
    if (it == node->entries.end()) {
      it = node->entries.emplace(key, Value()).first;
    }
    auto* child = std::get_if<std::shared_ptr<ContextMap>>(&it->second);
    if (child == nullptr || *child == nullptr) {
      it->second = std::make_shared<ContextMap>();
      // Fetched again because child was null or pointed to a null map.
      child = std::get_if<std::shared_ptr<ContextMap>>(&it->second);
    }
    node = child->get();
    path.remove_prefix(dot + 1);
  }
}

std::optional<Value> FromContext(const qv::Context& ctx, std::string_view path) {
  const std::shared_ptr<ContextMap>* tree = ctx.Value(kTreeKey);
  if (tree == nullptr || *tree == nullptr) return std::nullopt;
  // Shares the root, so later writes show through the returned value.
  if (path.empty()) return Value(*tree);
  const ContextMap* node = tree->get();
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    auto it = node->entries.find(key);
    if (it == node->entries.end()) return std::nullopt;
    if (dot == std::string_view::npos) return it->second;
    const auto* child = std::get_if<std::shared_ptr<ContextMap>>(&it->second);
    if (child == nullptr || *child == nullptr) return std::nullopt;
    node = child->get();
    path.remove_prefix(dot + 1);
  }
}

}  // namespace qv::stratutil
