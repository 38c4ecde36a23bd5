// Collects data items that match registered sets of patterns.
//
// A Collector<D, M> holds matchers by id. Each has a Matcher, which decides
// whether a data item concerns it and turns it into a match record of type
// M, and groups of patterns, each group tested against one text of the
// record. An item is collected for a matcher when every group has a pattern
// that matches its text (the first in list order is recorded on the record).
// Records wait in arrival order until Extract takes them.
//
// A matcher that is never read keeps only its newest kMaxMatches records,
// so a forgotten matcher cannot grow memory without limit.
//
// M must offer Text(PatternGroupKey) (the text a group tests, as anything
// convertible to std::string_view) and SetPattern(PatternGroupKey, const
// std::string&).
//
// Thread safety: all operations may be called from any thread; one lock
// serialises them. The Matcher, Text and SetPattern run with that lock held
// and must not call back into the Collector.
#ifndef QV_02_UTIL_TXTMATCH_COLLECTOR_H_
#define QV_02_UTIL_TXTMATCH_COLLECTOR_H_

#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/txtmatch/pattern.h"

namespace qv::txtmatch {

template <class D, class M>
class Matcher {
 public:
  virtual ~Matcher() = default;
  // The record for data, or nullopt when data does not concern this matcher.
  virtual std::optional<M> Match(const D& data) const = 0;
};

template <class D, class M>
class Collector {
 public:
  static constexpr std::size_t kMaxMatches = 1000;

  // Registers a matcher under id, replacing any matcher of that id together
  // with its collected records. Patterns compile before the lock is taken; a
  // pattern that does not compile fails the call and registers nothing.
  Error CreateMatcher(std::string id, const PatternGroups& groups,
                      std::unique_ptr<const Matcher<D, M>> mt) {
    if (mt == nullptr) return NewError("txtmatch: no matcher given");
    auto compiled = CompileGroups(groups);
    if (!compiled) return compiled.error();
    std::lock_guard lock(mu_);
    Entry& e = matchers_[std::move(id)];
    e.groups = std::move(*compiled);
    e.mt = std::move(mt);
    e.matches.clear();
    return Error();
  }

  // Replaces the pattern groups of the matcher of id (groups left out are
  // dropped); its Matcher and collected records stay. An unknown id is no
  // error. A pattern that does not compile leaves the matcher as it was.
  Error UpdateMatcher(const std::string& id, const PatternGroups& groups) {
    std::lock_guard lock(mu_);
    auto it = matchers_.find(id);
    if (it == matchers_.end()) return Error();
    auto compiled = CompileGroups(groups, &it->second.groups);
    if (!compiled) return compiled.error();
    it->second.groups = std::move(*compiled);
    return Error();
  }

  // Offers data to every matcher.
  void ProcessData(const D& data) {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : matchers_) {
      std::optional<M> rec = e.mt->Match(data);
      if (!rec) continue;
      if (!MatchGroups(e.groups, *rec)) continue;
      if (e.matches.size() >= kMaxMatches) e.matches.pop_front();
      e.matches.push_back(std::move(*rec));
    }
  }

  // The records collected for id, oldest first; with clear, the matcher
  // starts a new, empty list. An unknown id gives an empty list.
  std::vector<M> Extract(const std::string& id, bool clear) {
    std::lock_guard lock(mu_);
    auto it = matchers_.find(id);
    if (it == matchers_.end()) return {};
    auto& matches = it->second.matches;
    if (!clear) return std::vector<M>(matches.begin(), matches.end());
    std::vector<M> out(std::make_move_iterator(matches.begin()),
                       std::make_move_iterator(matches.end()));
    matches.clear();
    return out;
  }

  // Drops the matcher of id with its records; an unknown id is no error.
  void RemoveMatcher(const std::string& id) {
    std::lock_guard lock(mu_);
    matchers_.erase(id);
  }

  // Drops every matcher.
  void Reset() {
    std::lock_guard lock(mu_);
    matchers_.clear();
  }

 private:
  struct Entry {
    CompiledGroups groups;
    std::unique_ptr<const Matcher<D, M>> mt;
    std::deque<M> matches;
  };

  // Records the first matching pattern of every group; false as soon as a
  // group has none. No groups: every record passes.
  static bool MatchGroups(const CompiledGroups& groups, M& rec) {
    for (const auto& [key, patterns] : groups) {
      const Pattern* hit = nullptr;
      {
        const auto& text = rec.Text(key);  // may be a temporary: keep it alive
        for (const Pattern& p : patterns) {
          if (p.Match(text)) {
            hit = &p;
            break;
          }
        }
      }
      if (hit == nullptr) return false;
      rec.SetPattern(key, hit->Source());
    }
    return true;
  }

  // Guards matchers_.
  std::mutex mu_;
  std::unordered_map<std::string, Entry> matchers_;
};

}  // namespace qv::txtmatch

#endif  // QV_02_UTIL_TXTMATCH_COLLECTOR_H_
