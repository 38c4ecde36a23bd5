// Helpers shared by the codec's tests.
#ifndef QV_02_UTIL_TOML_TEST_HELPERS_H_
#define QV_02_UTIL_TOML_TEST_HELPERS_H_

#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "01_vocab/base/error.h"
#include "02_util/toml/ast.h"
#include "02_util/toml/decode_error.h"
#include "02_util/toml/parser.h"
#include "02_util/toml/tracker.h"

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

// Arrays of tables nested as deep as headers may go (two levels of value
// per key part), with one more array below; and arrays nested as deep as a
// key-value may go.
inline std::vector<std::string> DeepestDocuments(std::string_view root) {
  std::string headers, path(root);
  for (int i = 1; i <= kMaxNestingDepth - 2; i++) {
    headers.append("[[").append(path).append("]]\n");
    path.append(".a");
  }
  headers.append("k = [1]\n");
  std::string arrays(root);
  arrays.append(" = ").append(kMaxNestingDepth - 1, '[').append(kMaxNestingDepth - 1, ']');
  return {headers, arrays};
}

// The thread stack that the nesting limits are sized for (the sanitizer
// builds take several times the plain build's stack per level).
inline constexpr size_t kSmallStack = size_t{1} << 20;

// The stack a new thread has used when its function starts: the thread's
// static TLS lives at the top of its stack (and is large under
// ThreadSanitizer).
inline size_t StackUsedAtThreadStart() {
  static const size_t used = [] {
    size_t out = 0;
    std::thread([&out] {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      void* low = nullptr;
      size_t size = 0;
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
      char here = 0;
      out = static_cast<size_t>(static_cast<char*>(low) + size - &here);
    }).join();
    return out;
  }();
  return used;
}

// Runs fn on a new thread that has the given amount of stack for its
// function, and waits for it. False when the thread cannot be made.
inline bool RunOnStack(size_t bytes, const std::function<void()>& fn) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = (bytes + StackUsedAtThreadStart() + page - 1) / page * page;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, size) == 0;
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

}  // namespace qv::toml::testing

#endif  // QV_02_UTIL_TOML_TEST_HELPERS_H_
