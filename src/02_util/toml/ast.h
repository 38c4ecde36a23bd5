// The expression tree of a TOML document.
//
// The parser (02_util/toml/parser.h) delivers a document one top-level expression at
// a time; each expression is a small tree of Nodes stored in one array.
// Links between nodes are distances in array slots, not indexes or
// addresses, so the array may move while it grows without breaking them.
//
// Node::data refers into the document wherever the value is a stretch of it
// (keys and strings without escapes, every non-string scalar); a string or
// quoted key with escapes refers into a buffer that the parser keeps for the
// whole document. Nodes themselves stay valid only until the parser moves to
// the next expression.
//
// Thread safety: a tree belongs to the parser that built it.
#ifndef QV_02_UTIL_TOML_AST_H_
#define QV_02_UTIL_TOML_AST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::toml {

enum class Kind : uint8_t {
  Invalid = 0,
  Comment = 1,
  Key = 2,
  Table = 3,
  ArrayTable = 4,
  KeyValue = 5,
  Array = 6,
  InlineTable = 7,
  String = 8,
  Bool = 9,
  Float = 10,
  Integer = 11,
  LocalDate = 12,
  LocalTime = 13,
  LocalDateTime = 14,
  DateTime = 15,
};

// The kind's name ("KeyValue", "String", ...).
std::string String(Kind k);

// A stretch of the document.
struct Range {
  uint32_t Offset = 0;
  uint32_t Length = 0;
};

class Iterator;

struct Node {
  Kind kind = Kind::Invalid;
  // Raw text in the document: set for Key and String nodes only.
  Range raw;
  // Content: the key part's or string's value, the literal of a scalar;
  // empty for containers.
  std::string_view data;
  // Distances to the next sibling and the first child; 0 for none.
  int32_t next = 0;
  int32_t child = 0;

  const Node* Next() const { return next == 0 ? nullptr : this + next; }
  const Node* Child() const { return child == 0 ? nullptr : this + child; }
  // The first child; for a KeyValue its value.
  const Node* Value() const { return Child(); }
  Iterator Children() const;
  // The key parts of a Table, ArrayTable or KeyValue. On other kinds (a
  // fault of the caller) the iterator is empty.
  Iterator Key() const;
};

// Walks a run of siblings: for (Iterator it = n.Children(); it.Next();) ...
class Iterator {
 public:
  Iterator() = default;
  explicit Iterator(const toml::Node* first) : node_(first) {}

  bool Next() {
    if (!started_) {
      started_ = true;
    } else if (node_ != nullptr) {
      node_ = node_->Next();
    }
    return node_ != nullptr;
  }
  bool IsLast() const { return node_ != nullptr && node_->next == 0; }
  const toml::Node* Node() const { return node_; }

 private:
  bool started_ = false;
  const toml::Node* node_ = nullptr;
};

inline Iterator Node::Children() const { return Iterator(Child()); }

inline Iterator Node::Key() const {
  switch (kind) {
    case Kind::Table:
    case Kind::ArrayTable:
      return Iterator(Child());
    case Kind::KeyValue: {
      const toml::Node* value = Child();
      return Iterator(value == nullptr ? nullptr : value->Next());
    }
    default:
      return Iterator();
  }
}

// An index into the node array; -1 is the invalid reference.
struct Reference {
  int32_t idx = -1;
  bool Valid() const { return idx != -1; }
};

// The nodes of one expression.
struct Root {
  std::vector<Node> nodes;
};

// Appends and links nodes; used only by the parser.
class Builder {
 public:
  // Empties the array, keeping its capacity.
  void Reset() {
    tree_.nodes.clear();
    lastIdx_ = 0;
  }
  Reference Push(const Node& n) {
    lastIdx_ = static_cast<int32_t>(tree_.nodes.size());
    tree_.nodes.push_back(n);
    return Reference{lastIdx_};
  }
  // Appends n and makes it the next sibling of the node appended last.
  Reference PushAndChain(const Node& n) {
    int32_t prev = lastIdx_;
    Reference r = Push(n);
    tree_.nodes[static_cast<size_t>(prev)].next = r.idx - prev;
    return r;
  }
  void AttachChild(Reference parent, Reference child) {
    tree_.nodes[static_cast<size_t>(parent.idx)].child = child.idx - parent.idx;
  }
  void Chain(Reference from, Reference to) {
    tree_.nodes[static_cast<size_t>(from.idx)].next = to.idx - from.idx;
  }
  const Node* NodeAt(Reference r) const { return &tree_.nodes[static_cast<size_t>(r.idx)]; }
  size_t Size() const { return tree_.nodes.size(); }

 private:
  Root tree_;
  int32_t lastIdx_ = 0;
};

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_AST_H_
