// Closers: resources released through one Close operation.
//
// MultiCloser closes several closers in order. Without force it stops at the
// first failure (the rest stay open); with force it closes every one and
// reports all failures together.
#ifndef QV_02_UTIL_IOUTIL_CLOSER_H_
#define QV_02_UTIL_IOUTIL_CLOSER_H_

#include <functional>
#include <memory>
#include <vector>

#include "01_vocab/base/error.h"

namespace qv::ioutil {

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// A closer whose Close runs a function.
class CloserFunc final : public Closer {
 public:
  explicit CloserFunc(std::function<Error()> fn) : fn_(std::move(fn)) {}
  Error Close() override { return fn_ ? fn_() : Error(); }

 private:
  std::function<Error()> fn_;
};

class MultiCloserImpl final : public Closer {
 public:
  MultiCloserImpl(bool force, std::vector<std::shared_ptr<Closer>> closers)
      : force_(force), closers_(std::move(closers)) {}
  Error Close() override;

 private:
  bool force_;
  std::vector<std::shared_ptr<Closer>> closers_;
};

std::shared_ptr<Closer> MultiCloser(bool force, std::vector<std::shared_ptr<Closer>> closers);

// Closes c; when that fails, an aggregated error of err (first, when present)
// and the close error; otherwise err unchanged.
Error AppendCloseErr(Closer& c, Error err);

}  // namespace qv::ioutil

#endif  // QV_02_UTIL_IOUTIL_CLOSER_H_
