/*
 * Runs closers in list order and folds their failures into one error; an Error that tests false
 * means success.
 */
#include "02_util/ioutil/closer.h"

namespace qv::ioutil {

Error MultiCloserImpl::Close() {
  Error all;
  for (const auto& c : closers_) {
    if (!c) continue;
    Error err = c->Close();
    if (!err) continue;
    // Without force the error goes back as it is, not wrapped in an aggregate.
    if (!force_) return err;
    all = AppendError(std::move(all), std::move(err));
  }
  return all;
}

std::shared_ptr<Closer> MultiCloser(bool force, std::vector<std::shared_ptr<Closer>> closers) {
  return std::make_shared<MultiCloserImpl>(force, std::move(closers));
}

Error AppendCloseErr(Closer& c, Error err) {
  Error close_err = c.Close();
  if (!close_err) return err;
  return AppendErrors(std::move(err), {std::move(close_err)});
}

}  // namespace qv::ioutil
