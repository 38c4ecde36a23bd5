// Helpers shared by the codec's tests.
#ifndef QV_TOML_TEST_HELPERS_H_
#define QV_TOML_TEST_HELPERS_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toml/ast.h"
#include "toml/decode_error.h"
#include "toml/parser.h"
#include "toml/tracker.h"

namespace qv::toml::testing {

// A failure as tests compare it: the message and where its highlight lies
// in the input (offset and length); offset -1 for errors without highlight.
struct Failure {
  std::string message;
  long offset = -1;
  long length = 0;
  friend bool operator==(const Failure&, const Failure&) = default;
  friend void PrintTo(const Failure& f, std::ostream* os) {
    *os << "{\"" << f.message << "\", " << f.offset << ", " << f.length << "}";
  }
};

inline Failure FailureOf(const Error& err, std::string_view input) {
  Failure f;
  if (!err) return f;
  f.message = err.Text();
  if (const auto* de = err.As<decodeError>()) {
    f.offset = de->highlight().data() - input.data();
    f.length = static_cast<long>(de->highlight().size());
  }
  return f;
}

// A node and its descendants in a compact form: Kind"data"(children...).
inline std::string Dump(const Node* n) {
  std::string out = String(n->kind);
  if (!n->data.empty() || n->kind == Kind::Key || n->kind == Kind::String) {
    out.push_back('"');
    out.append(n->data);
    out.push_back('"');
  }
  if (n->Child() != nullptr) {
    out += "(";
    bool first = true;
    for (Iterator it = n->Children(); it.Next();) {
      if (!first) out += " ";
      first = false;
      out += Dump(it.Node());
    }
    out += ")";
  }
  return out;
}

// Parses a whole document, checking every expression with a seen tracker
// when track is set. Returns the dumps; *err receives the first error.
inline std::vector<std::string> ParseAll(std::string_view doc, Error* err, bool track = true) {
  parser p;
  p.Reset(doc);
  SeenTracker seen;
  std::vector<std::string> out;
  *err = {};
  while (p.NextExpression()) {
    out.push_back(Dump(p.Expression()));
    if (track) {
      if (Error e = seen.CheckExpression(p.Expression())) {
        *err = e;
        return out;
      }
    }
  }
  *err = p.Error();
  return out;
}

}  // namespace qv::toml::testing

#endif  // QV_TOML_TEST_HELPERS_H_
