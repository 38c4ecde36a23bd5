#include "07_strategy/strategy/stratutil/report.h"

#include <nlohmann/json.hpp>

#include "02_util/ctxutil/ctxutil.h"
#include "02_util/errutil/status_error.h"
#include "03_log/logutil/recover.h"
#include "07_strategy/strategy/stratutil/errors.h"

namespace qv::stratutil {

bool Error::IsInterrupted() const { return err_ == ErrInterrupted; }

void Error::UpdateContext(const ContextConfig& config, const ContextSetter& setter) const {
  config.AddError(setter, err_);
}

void Error::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["type"] = type_;
  out["error"] = err_.Text();
}

namespace {

// skip counts the frames of the reporting path (CriticalSkipFrames, this
// function and its callers inside the kit), so the crash report's stack ends
// in the node run that failed. Not inlined, so that the count holds.
[[gnu::noinline]] qv::Error Classify(const qv::Error& err, int skip, std::string_view node) {
  if (!err) return ErrUnknownState;
  if (err.Is(ErrInvalidContextID) || err.Is(ErrUnknownState) || err.Is(ErrInterrupted) ||
      err.Is(ErrInternal)) {
    return err;
  }
  if (ctxutil::IsInterrupted(err)) return ErrInterrupted;
  if (errutil::Code(err) >= 500) {
    // The report shows "internal error" alone. Where crash reporting does
    // not take the cause (no address is set), the log keeps it, with the
    // node that failed; otherwise the report stands for the failure.
    bool reported = false;
    logutil::Event record =
        logutil::CriticalSkipFrames(err, skip, logutil::InternalErrorLog(), &reported);
    if (!reported) record.With("node", node).Msg("internal error in a strategy node");
    asm volatile("");  // keeps this frame on the stack: no tail call
    return ErrInternal;
  }
  return errutil::Detect(err);
}

}  // namespace

[[gnu::noinline]] qv::Error ClassifyError(const qv::Error& err) {
  qv::Error out = Classify(err, 3, "");
  asm volatile("");
  return out;
}

[[gnu::noinline]] Error NewError(std::string type, const qv::Error& err) {
  Error out(type, Classify(err, 3, type));
  asm volatile("");
  return out;
}

}  // namespace qv::stratutil
