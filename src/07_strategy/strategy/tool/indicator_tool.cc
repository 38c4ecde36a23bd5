/*
 * Turns a library error about the length into a rule that returns it, and other outcomes into
 * SkipRule(false).
 */
#include "07_strategy/strategy/tool/indicator_tool.h"

namespace qv::tool::indicator_tool {

validation::Rule LibraryLength(const qv::Error& build_err) {
  if (!build_err || !build_err.Is(indicators::ErrInvalidLength)) {
    return validation::SkipRule(false);
  }
  return validation::By([build_err](const validation::Value&) { return build_err; });
}

}  // namespace qv::tool::indicator_tool
