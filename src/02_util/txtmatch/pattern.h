// Compiled text patterns.
//
// Patterns are regular expressions in RE2 syntax (Perl-like, no
// back-references; "\w" and "\d" are ASCII classes), matched anywhere in a
// text unless the pattern anchors itself. A Pattern keeps its source text,
// which is how patterns are compared.
//
// Thread safety: a Pattern is immutable; copies share one compiled program
// and may be used from any thread.
#ifndef QV_02_UTIL_TXTMATCH_PATTERN_H_
#define QV_02_UTIL_TXTMATCH_PATTERN_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"

namespace re2 {
class RE2;
}

namespace qv::txtmatch {

// Names one text of a match record (the Telegram client uses 1 for the
// message text).
using PatternGroupKey = int;

class Pattern {
 public:
  // Fails with the compile error ("error parsing regexp: ...").
  static Result<Pattern> Compile(std::string source);

  // Whether the pattern matches somewhere in text.
  bool Match(std::string_view text) const;
  const std::string& Source() const { return source_; }

 private:
  Pattern(std::string source, std::shared_ptr<const re2::RE2> re)
      : source_(std::move(source)), re_(std::move(re)) {}

  std::string source_;
  std::shared_ptr<const re2::RE2> re_;
};

// Whether text compiles as a pattern.
bool IsPatternValid(std::string_view text);

using PatternGroups = std::map<PatternGroupKey, std::vector<std::string>>;
using CompiledGroups = std::map<PatternGroupKey, std::vector<Pattern>>;

// Compiles every group: repeated texts are dropped (the first occurrence
// keeps its place); a text whose group in reuse holds a pattern of exactly
// that source takes that pattern instead of compiling again. The first text
// that does not compile ends the call with its error.
Result<CompiledGroups> CompileGroups(const PatternGroups& groups,
                                     const CompiledGroups* reuse = nullptr);

}  // namespace qv::txtmatch

#endif  // QV_02_UTIL_TXTMATCH_PATTERN_H_
