// Tracking of defined keys and tables.
//
// SeenTracker enforces TOML's definition rules over a whole document: no key
// defined twice, no table header repeated, no appending to inline tables, no
// mixing a table with an array of tables, no reopening a table that dotted
// keys defined. The decoder hands it every top-level expression, in document
// order, before storing anything. Entry names are views into the key nodes'
// data, which stay valid for the whole document.
//
// KeyTracker keeps the key path of the value being decoded, for strict
// mode's reports.
//
// Thread safety: a tracker belongs to one decoder. The pool of trackers used
// for inline tables is shared and safe to use from any thread.
#ifndef QV_02_UTIL_TOML_TRACKER_H_
#define QV_02_UTIL_TOML_TRACKER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/toml/ast.h"

namespace qv::toml {

enum class keyKind : uint8_t { invalid = 0, value = 1, table = 2, arrayTable = 3 };

// "invalid", "value", "table" or "array table".
std::string String(keyKind k);

class SeenTracker {
 public:
  // Checks one top-level expression (KeyValue, Table or ArrayTable) and
  // records what it defines. The errors are plain (no position).
  Error CheckExpression(const Node* node);

 private:
  struct entry {
    int32_t child = -1;
    int32_t next = -1;  // in free slots: the next free slot
    std::string_view name;
    keyKind kind = keyKind::invalid;
    bool isExplicit = false;
    bool kv = false;
  };

  void reset();
  int32_t find(int32_t parent, std::string_view name) const;
  int32_t create(int32_t parent, std::string_view name, keyKind kind, bool isExplicit, bool kv);
  void clear(int32_t idx);
  void setExplicitFlag(int32_t parent);
  // For a table or array-table header: closes the dotted keys of the table
  // before, then walks the header key's leading parts from the root,
  // creating the implicit tables on the way. Leaves it on the last part and
  // *parent at the table that will hold it.
  Error enterHeader(Iterator& it, int32_t* parent);
  Error checkTable(const Node* node);
  Error checkArrayTable(const Node* node);
  Error checkKeyValue(const Node* node);
  Error checkArray(const Node* node);
  Error checkInlineTable(const Node* node);

  // Slot 0 is the root; its next is the head of the free list.
  std::vector<entry> entries_;
  int32_t currentIdx_ = 0;
};

class KeyTracker {
 public:
  // Appends the parts of the node's key.
  void Push(const Node* node);
  // Removes as many trailing parts as the node's key has.
  void Pop(const Node* node);
  std::vector<std::string> Key() const { return k_; }
  void reset() { k_.clear(); }

 private:
  std::vector<std::string> k_;
};

}  // namespace qv::toml

#endif  // QV_02_UTIL_TOML_TRACKER_H_
