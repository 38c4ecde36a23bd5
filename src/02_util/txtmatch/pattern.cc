/*
 * Wraps RE2 to compile and match text patterns, and builds whole groups of them. Compile errors
 * come back as results, and CompileGroups can take over patterns from an earlier compilation, so
 * an update costs compile time just for new texts.
 */
#include "02_util/txtmatch/pattern.h"

#include <re2/re2.h>

#include "01_vocab/stringutil/dedup.h"

namespace qv::txtmatch {
namespace {

RE2::Options PatternOptions() {
  RE2::Options o;  // UTF-8, Perl classes, leftmost-first
  // Failures reach the caller through ok() and error(), so RE2 need not log them as well.
  o.set_log_errors(false);
  return o;
}

}  // namespace

Result<Pattern> Pattern::Compile(std::string source) {
  auto re = std::make_shared<const RE2>(source, PatternOptions());
  if (!re->ok()) return Fail(Errorf("error parsing regexp: {}", re->error()));
  // source may be moved only now, after the RE2 has been built from it.
  return Pattern(std::move(source), std::move(re));
}

bool Pattern::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool IsPatternValid(std::string_view text) {
  return RE2(re2::StringPiece(text.data(), text.size()), PatternOptions()).ok();
}

Result<CompiledGroups> CompileGroups(const PatternGroups& groups, const CompiledGroups* reuse) {
  CompiledGroups out;
  for (const auto& [key, texts] : groups) {
    const std::vector<Pattern>* old = nullptr;
    if (reuse != nullptr) {
      if (auto it = reuse->find(key); it != reuse->end()) old = &it->second;
    }
    // Creates the entry even for an empty list, so the group's key is still present in the result.
    std::vector<Pattern>& compiled = out[key];
    for (std::string& text : stringutil::Deduplicate(texts)) {
      const Pattern* same = nullptr;
      if (old != nullptr) {
        for (const Pattern& p : *old) {
          if (p.Source() == text) {
            same = &p;
            break;
          }
        }
      }
      if (same != nullptr) {
        // Copying shares the compiled program through the shared_ptr.
        compiled.push_back(*same);
        continue;
      }
      auto p = Pattern::Compile(std::move(text));
      if (!p) return Fail(p.error());
      compiled.push_back(std::move(*p));
    }
  }
  return out;
}

}  // namespace qv::txtmatch
