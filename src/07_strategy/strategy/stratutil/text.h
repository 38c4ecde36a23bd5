// Keyword reading shared by the kit and the node kinds.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_TEXT_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_TEXT_H_

#include <string>
#include <string_view>

namespace qv::stratutil {

// The text trimmed of surrounding white space and lower-cased (ASCII): how
// node kinds, report kinds and the kit's keywords are read.
std::string Keyword(std::string_view text);

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_TEXT_H_
