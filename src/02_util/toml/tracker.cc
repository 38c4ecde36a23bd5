/*
 * Records the keys and tables a document defines as a tree inside one vector, and refuses
 * expressions that clash with it. Entries link by index: child is the first child, next the
 * following sibling. A header is walked from the root and sets currentIdx_, where the key-values
 * after it are looked up, so expressions must arrive in document order. Inline tables are checked
 * in separate trackers drawn from a pool shared under a mutex. KeyTracker is independent of this
 * and keeps a plain stack of key parts.
 */
#include "02_util/toml/tracker.h"

#include <memory>
#include <mutex>

namespace qv::toml {
namespace {

// Trackers for inline tables, reused across documents and threads.
class TrackerPool {
 public:
  // Hands over ownership. A pooled tracker still holds the entries of its last use, whose names
  // may view a document that is gone, so the caller must reset it before any lookup.
  std::unique_ptr<SeenTracker> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<SeenTracker>();
    auto t = std::move(free_.back());
    free_.pop_back();
    return t;
  }
  void Put(std::unique_ptr<SeenTracker> t) {
    std::lock_guard lock(mu_);
    // With 64 already waiting, t is destroyed instead, which bounds what the pool keeps.
    if (free_.size() < kMaxPooled) free_.push_back(std::move(t));
  }

 private:
  static constexpr size_t kMaxPooled = 64;
  // Guards free_.
  std::mutex mu_;
  std::vector<std::unique_ptr<SeenTracker>> free_;
};

TrackerPool& Pool() {
  // Never deleted, so the pool stays usable while other static objects are destroyed at exit.
  static TrackerPool* pool = new TrackerPool();
  return *pool;
}

}  // namespace

std::string String(keyKind k) {
  switch (k) {
    case keyKind::invalid:
      return "invalid";
    case keyKind::value:
      return "value";
    case keyKind::table:
      return "table";
    case keyKind::arrayTable:
      return "array table";
  }
  return "missing keyKind string mapping";
}

void SeenTracker::reset() {
  currentIdx_ = 0;
  if (entries_.capacity() == 0) entries_.reserve(2);
  entries_.clear();
  // The root starts without children, and its next of -1 means an empty free list. The vector
  // keeps its capacity, so a reused tracker seldom allocates.
  entries_.push_back(entry{});
}

int32_t SeenTracker::find(int32_t parent, std::string_view name) const {
  for (int32_t i = entries_[static_cast<size_t>(parent)].child; i >= 0;
       i = entries_[static_cast<size_t>(i)].next) {
    if (entries_[static_cast<size_t>(i)].name == name) return i;
  }
  return -1;
}

// Does not look for duplicates: callers run find first. The new entry becomes the parent's first
// child.
int32_t SeenTracker::create(int32_t parent, std::string_view name, keyKind kind, bool isExplicit,
                            bool kv) {
  entry e{.child = -1,
          .next = entries_[static_cast<size_t>(parent)].child,
          .name = name,
          .kind = kind,
          .isExplicit = isExplicit,
          .kv = kv};
  // The root has no siblings, which leaves its next free to head the list of reusable slots.
  int32_t idx = entries_[0].next;
  if (idx >= 0) {
    entries_[0].next = entries_[static_cast<size_t>(idx)].next;
    entries_[static_cast<size_t>(idx)] = e;
  } else {
    idx = static_cast<int32_t>(entries_.size());
    // May move the whole vector, so no entry reference can be held across a call to create;
    // callers keep indices.
    entries_.push_back(e);
  }
  entries_[static_cast<size_t>(parent)].child = idx;
  return idx;
}

// Frees all descendants of idx but keeps idx itself. If its children are 3 then 2 and the free
// list is empty, the list ends as 2, 3 and the next create takes slot 2.
void SeenTracker::clear(int32_t idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= entries_.size()) return;
  for (int32_t i = entries_[static_cast<size_t>(idx)].child; i >= 0;) {
    entry& e = entries_[static_cast<size_t>(i)];
    // Saved first, because next is about to become the free-list link.
    int32_t next = e.next;
    e.next = entries_[0].next;
    entries_[0].next = i;
    e.name = {};
    clear(i);
    i = next;
  }
  entries_[static_cast<size_t>(idx)].child = -1;
}

// Turns tables made by dotted keys into explicit ones, at every depth below parent. Until then
// they stay open, so a.b = 1 may be followed by a.c = 2 in the same section.
void SeenTracker::setExplicitFlag(int32_t parent) {
  for (int32_t i = entries_[static_cast<size_t>(parent)].child; i >= 0;
       i = entries_[static_cast<size_t>(i)].next) {
    entry& e = entries_[static_cast<size_t>(i)];
    if (e.kv) {
      e.isExplicit = true;
      e.kv = false;
    }
    setExplicitFlag(i);
  }
}

Error SeenTracker::CheckExpression(const Node* node) {
  if (entries_.empty()) reset();
  switch (node->kind) {
    case Kind::KeyValue:
      return checkKeyValue(node);
    case Kind::Table:
      return checkTable(node);
    case Kind::ArrayTable:
      return checkArrayTable(node);
    default:
      return Errorf("this should not be a top level node type: {}", String(node->kind));
  }
}

Error SeenTracker::enterHeader(Iterator& it, int32_t* parent) {
  // Must precede the walk: in [x], a.b = 1, [x.a], it is what makes checkTable see a as already
  // defined.
  if (currentIdx_ >= 0) setExplicitFlag(currentIdx_);
  while (it.Next()) {
    // Leaves the iterator on the last part, which the callers judge by their own rules.
    if (it.IsLast()) break;
    std::string_view k = it.Node()->data;
    // Array tables pass as leading parts. Their children belong to the latest element, so [a.b]
    // after [[a]] lands in that element.
    int32_t idx = find(*parent, k);
    if (idx < 0) {
      idx = create(*parent, k, keyKind::table, false, false);
    } else if (entries_[static_cast<size_t>(idx)].kind == keyKind::value) {
      return Errorf("toml: expected {} to be a table, not a {}", k,
                    String(entries_[static_cast<size_t>(idx)].kind));
    }
    *parent = idx;
  }
  return {};
}

Error SeenTracker::checkTable(const Node* node) {
  Iterator it = node->Key();
  int32_t parent = 0;
  if (Error err = enterHeader(it, &parent)) return err;
  std::string_view k = it.Node()->data;
  int32_t idx = find(parent, k);
  if (idx >= 0) {
    entry& e = entries_[static_cast<size_t>(idx)];
    if (e.kind != keyKind::table) {
      return Errorf("toml: key {} should be a table, not a {}", k, String(e.kind));
    }
    if (e.isExplicit) return Errorf("toml: table {} already exists", k);
    // A table first made on the way to a longer header may be opened once: after [a.b], one [a]
    // passes and a second is refused.
    e.isExplicit = true;
  } else {
    idx = create(parent, k, keyKind::table, true, false);
  }
  currentIdx_ = idx;
  return {};
}

Error SeenTracker::checkArrayTable(const Node* node) {
  Iterator it = node->Key();
  int32_t parent = 0;
  if (Error err = enterHeader(it, &parent)) return err;
  std::string_view k = it.Node()->data;
  int32_t idx = find(parent, k);
  if (idx >= 0) {
    keyKind kind = entries_[static_cast<size_t>(idx)].kind;
    if (kind != keyKind::arrayTable) {
      return Errorf("toml: key {} already exists as a {},  but should be an array table", k,
                    String(kind));
    }
    // A new element starts empty.
    clear(idx);
  } else {
    idx = create(parent, k, keyKind::arrayTable, true, false);
  }
  // The previous section may have been a table inside the element just cleared, so the old index
  // could name a freed slot.
  currentIdx_ = idx;
  return {};
}

Error SeenTracker::checkKeyValue(const Node* node) {
  int32_t parent = currentIdx_;
  Iterator it = node->Key();
  while (it.Next()) {
    std::string_view k = it.Node()->data;
    int32_t idx = find(parent, k);
    if (idx < 0) {
      // Every new part starts as an open table, the last one included; it becomes a value after
      // the loop.
      idx = create(parent, k, keyKind::table, false, true);
    } else {
      const entry& e = entries_[static_cast<size_t>(idx)];
      // A last part that exists is a duplicate whatever its kind, so this comes before the kind
      // check.
      if (it.IsLast()) return Errorf("toml: key {} is already defined", k);
      if (e.kind != keyKind::table) {
        return Errorf("toml: expected {} to be a table, not a {}", k, String(e.kind));
      }
      if (e.isExplicit) {
        return Errorf("toml: cannot redefine table {} that has already been explicitly defined", k);
      }
    }
    parent = idx;
  }
  // parent is now the last part. As a value it can no longer be extended, by dotted keys or by
  // headers, which also closes inline tables and arrays.
  entries_[static_cast<size_t>(parent)].kind = keyKind::value;
  const Node* value = node->Value();
  if (value == nullptr) return {};
  if (value->kind == Kind::InlineTable) return checkInlineTable(value);
  if (value->kind == Kind::Array) return checkArray(value);
  return {};
}

Error SeenTracker::checkArray(const Node* node) {
  for (Iterator it = node->Children(); it.Next();) {
    const Node* n = it.Node();
    Error err;
    if (n->kind == Kind::Array) {
      err = checkArray(n);
    } else if (n->kind == Kind::InlineTable) {
      err = checkInlineTable(n);
    }
    if (err) return err;
  }
  return {};
}

Error SeenTracker::checkInlineTable(const Node* node) {
  // An inline table is self-contained: its keys are checked only against
  // each other, in a tracker of its own.
  std::unique_ptr<SeenTracker> t = Pool().Get();
  t->reset();
  for (Iterator it = node->Children(); it.Next();) {
    // A nested inline table draws another tracker while this one is held; Get has released the
    // mutex by then, so the recursion cannot deadlock. On an error t is destroyed rather than
    // pooled.
    if (Error err = t->checkKeyValue(it.Node())) return err;
  }
  Pool().Put(std::move(t));
  return {};
}

void KeyTracker::Push(const Node* node) {
  for (Iterator it = node->Key(); it.Next();) k_.emplace_back(it.Node()->data);
}

// Only counts parts and compares no names, so pops must mirror pushes in reverse order.
void KeyTracker::Pop(const Node* node) {
  size_t n = 0;
  for (Iterator it = node->Key(); it.Next();) n++;
  // Popping more parts than are held empties the path; the bare unsigned subtraction would wrap
  // around.
  k_.resize(k_.size() >= n ? k_.size() - n : 0);
}

}  // namespace qv::toml
