// The bases every node record (tool or outcome) embeds: its instance id,
// the context id under which it publishes, its description and a trivial
// binder.
//
//   class Curfew final : public tool::Tool,
//                        public stratutil::InternalID,
//                        public stratutil::PlainBinder,
//                        public stratutil::ContextConfig,
//                        public stratutil::Metadata { ... };
//
// Each base declares its field (01_vocab/record/record.h), so a node's
// ValidateStruct finds them through record::BaseDecl.
//
// Thread safety: plain data. GenerateID may run on any task at once; it
// only draws from the secure random source.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_NODE_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_NODE_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "01_vocab/base/error.h"
#include "01_vocab/record/record.h"
#include "07_strategy/strategy/stratutil/value.h"

namespace qv::stratutil {

class BindInput;

// The name under which a node publishes: ASCII letters, digits, "-" and "_"
// only; the empty text is valid.
class ContextID {
 public:
  ContextID() = default;
  // Checks the text; ErrInvalidContextID when it holds another character.
  static qv::Result<ContextID> Parse(std::string_view text);
  // A context id the program itself names (not checked).
  static ContextID Unchecked(std::string text) {
    ContextID id;
    id.text_ = std::move(text);
    return id;
  }

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const ContextID&, const ContextID&) = default;

 private:
  std::string text_;
};

// Whether text is a valid context id.
bool IsValidContextID(std::string_view text);

// Receives one published value: the node's context id, the key (a "." in
// it nests further) and the value. The runner's setter stores it at
// "tools" (or "outcomes"), the context id and the key.
using ContextSetter = std::function<void(const ContextID& id, std::string_view key, Value value)>;

// The node's instance id: 16 random letters and digits, never written to
// JSON. A node decoder calls GenerateID after decoding, so every decoding
// gives a new id.
class InternalID {
 public:
  void GenerateID();
  const std::string& ID() const { return id_; }

 private:
  std::string id_;
};

// JSON "context_id", left out when empty.
struct ContextConfig {
  ::qv::stratutil::ContextID ContextID{};

  // Calls setter with the node's context id, key and value.
  void Add(const ContextSetter& setter, std::string_view key, Value value) const;
  // Publishes the error's text under "error".
  void AddError(const ContextSetter& setter, const qv::Error& err) const;

  static constexpr auto kFields = record::Fields(
      record::FieldDecl("ContextID", "context_id", &ContextConfig::ContextID).OmitEmpty());
};

// JSON "description", left out when empty.
struct Metadata {
  std::string Description{};

  static constexpr auto kFields = record::Fields(
      record::FieldDecl("Description", "description", &Metadata::Description).OmitEmpty());
};

// JSON "bind_err", left out when false; when set, binding fails with
// ErrBind ("error").
struct PlainBinder {
  bool BindErr = false;

  qv::Error Bind(BindInput& in) const;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("BindErr", "bind_err", &PlainBinder::BindErr).OmitEmpty());
};

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_NODE_H_
