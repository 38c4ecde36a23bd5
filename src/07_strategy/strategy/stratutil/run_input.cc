/*
 * Adapts a run input to the setter and lookup callbacks; both hold it by reference, so it must
 * outlive them.
 */
#include "07_strategy/strategy/stratutil/run_input.h"

#include <utility>

namespace qv::stratutil {

ContextSetter SetterOf(RunInput& in) {
  return [&in](const ContextID& id, std::string_view key, Value value) {
    in.SetContextData(id, key, std::move(value));
  };
}

ContextLookup LookupOf(const RunInput& in) {
  return [&in](std::string_view path) { return in.ContextData(path); };
}

}  // namespace qv::stratutil
