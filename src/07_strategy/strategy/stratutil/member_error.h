// Where in a decoded document a decoder failed.
//
// A decoder that fails on a member wraps the member's error with its key
// (AtMember), and every enclosing decoder adds its own key or index (At),
// so the error that comes out carries the member path from the document's
// root: ["strategies", "watch", "tools", "0", "period"]. The wrapping is
// invisible to everything else: text, status and identity (Is, As) are the
// member error's own. An answer shows the path in the form of a validation
// error map (FieldErrorsJSON), so a client places both kinds alike.
//
// Thread safety: records are immutable.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_MEMBER_ERROR_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_MEMBER_ERROR_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "01_vocab/base/error.h"

namespace qv::stratutil {

class MemberError final : public ErrorRecord {
 public:
  MemberError(std::vector<std::string> path, qv::Error cause)
      : path_(std::move(path)), cause_(std::move(cause)) {}

  std::string Text() const override { return cause_.Text(); }
  qv::Error Unwrap() const override { return cause_; }

  // Object keys and array indexes (in decimal), outermost first.
  const std::vector<std::string>& path() const { return path_; }
  const qv::Error& cause() const { return cause_; }

 private:
  std::vector<std::string> path_;
  qv::Error cause_;
};

// err one level further out: segment (a key or an index) before its path.
// No error stays none.
qv::Error At(std::string segment, qv::Error err);

// The member path err carries; empty when it carries none.
std::vector<std::string> MemberPath(const qv::Error& err);

// The validation-map form of a member error: nested objects along its
// path with the member error's text as the leaf ({"tools": {"0":
// {"period": "invalid period"}}}). Null when err carries no path.
nlohmann::json FieldErrorsJSON(const qv::Error& err);

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_MEMBER_ERROR_H_
