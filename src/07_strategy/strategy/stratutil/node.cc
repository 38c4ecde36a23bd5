/*
 * Context ids are checked byte by byte against an ASCII set, so an empty text passes and any byte
 * of a non-ASCII letter fails. Values and error texts are published through the caller's setter,
 * always with the node's own context id.
 */
#include "07_strategy/strategy/stratutil/node.h"

#include "01_vocab/base/ids.h"
#include "07_strategy/strategy/stratutil/errors.h"

namespace qv::stratutil {

namespace {
constexpr std::size_t kIDLength = 16;
}  // namespace

bool IsValidContextID(std::string_view text) {
  for (char c : text) {
    // A "." must fail here: it separates the levels of the context-data path.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

qv::Result<ContextID> ContextID::Parse(std::string_view text) {
  if (!IsValidContextID(text)) return Fail(ErrInvalidContextID);
  return Unchecked(std::string(text));
}

void InternalID::GenerateID() { id_ = RandomAlphanumeric(kIDLength); }

void ContextConfig::Add(const ContextSetter& setter, std::string_view key, Value value) const {
  setter(ContextID, key, std::move(value));
}

void ContextConfig::AddError(const ContextSetter& setter, const qv::Error& err) const {
  setter(ContextID, "error", err.Text());
}

qv::Error PlainBinder::Bind(BindInput&) const { return BindErr ? ErrBind : qv::Error(); }

}  // namespace qv::stratutil
