// Reporting internal errors and recovering from unexpected faults.
//
// An unexpected fault is an exception escaping a unit of work (a task, a
// request handler, a loop, a scheduled job). Recover runs the unit and
// stops such a fault at its boundary: the fault becomes an error, goes to
// crash reporting with the stack and is logged at error level with the
// plan's message; the unit ends and its caller goes on.
//
//   auto plan = logutil::NewRecoveryPlan("cannot continue symbol execution")
//                   .LocalFields({{"symbol", symbol.String()}})
//                   .BeforeSendFunc([&] { report.MarkInterrupted(); });
//   logutil::Recover(plan, log, [&] { RunStrategies(ctx); });
//
// The stack is taken where the fault is caught, not where it was thrown:
// C++ keeps no portable record of the throw site. Outside development
// builds logged records read "internal error" in place of the error's text
// when crash reporting took the error; where it sends nothing (no address
// is set) or dropped the event, the record carries the error itself, so the
// cause is never lost. Error texts never hold secrets (connectors and nodes
// keep keys, tokens and signatures out of them), so they may be logged.
//
// Thread safety: all functions may be called from any thread; a plan is a
// value and may be shared once built.
#ifndef QV_03_LOG_LOGUTIL_RECOVER_H_
#define QV_03_LOG_LOGUTIL_RECOVER_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "03_log/logutil/logger.h"

namespace qv::logutil {

// "internal error": what production records show of an internal error.
extern const qv::Error ErrInternal;
// "panic of unknown type": a fault whose value is neither text nor error.
extern const qv::Error ErrUnknownFault;

// Reports err to crash reporting (level "error", one exception typed with
// the error's text, the current stack without its skip innermost frames,
// this function's own frame counted first) and returns an unsent error
// record carrying the error under "error" (ErrInternal outside development
// builds once crash reporting has taken it). The caller adds its fields and
// sends it with its message. reported, when given, tells whether crash
// reporting took the event.
Event CriticalSkipFrames(const qv::Error& err, int skip, const Logger& logger,
                         bool* reported = nullptr);
// CriticalSkipFrames with 2 frames to skip, so the stack ends in the caller.
Event Critical(const qv::Error& err, const Logger& logger);

// The logger of internal errors that have no logger of their own (the
// failures of strategy nodes, which a report shows only as "internal
// error"): their causes are logged there when crash reporting does not take
// them. Discarding until the engine installs its logger; Install returns the
// one installed before.
Logger InstallInternalErrorLog(Logger log);
Logger InternalErrorLog();

class RecoveryPlan {
 public:
  explicit RecoveryPlan(std::string message) : message_(std::move(message)) {}

  // Fields added to the record, in key order; values are copied.
  RecoveryPlan& LocalFields(Fields fields) &;
  RecoveryPlan&& LocalFields(Fields fields) && { return std::move(LocalFields(fields)); }
  // Runs before the fault is reported.
  RecoveryPlan& BeforeSendFunc(std::function<void()> fn) & {
    before_send_ = std::move(fn);
    return *this;
  }
  RecoveryPlan&& BeforeSendFunc(std::function<void()> fn) && {
    return std::move(BeforeSendFunc(std::move(fn)));
  }
  // Runs after the fault has been reported and logged.
  RecoveryPlan& AfterSendFunc(std::function<void()> fn) & {
    after_send_ = std::move(fn);
    return *this;
  }
  RecoveryPlan&& AfterSendFunc(std::function<void()> fn) && {
    return std::move(AfterSendFunc(std::move(fn)));
  }

  const std::string& message() const { return message_; }

 private:
  friend bool RecoverImpl(const RecoveryPlan*, const Logger&, void (*)(void*), void*) noexcept;

  std::string message_;
  std::vector<std::pair<std::string, std::string>> fields_;  // key order; JSON values
  std::function<void()> before_send_;
  std::function<void()> after_send_;
};

inline RecoveryPlan NewRecoveryPlan(std::string message) {
  return RecoveryPlan(std::move(message));
}

// The error a caught fault stands for: an Error stays itself, a text (a
// std::exception's what(), a string) becomes an error with that text, and
// anything else is ErrUnknownFault. Call only inside a catch block.
qv::Error CurrentFaultError() noexcept;

// Runs the guarded function and recovers from a fault escaping it (with the
// plan, or without one: an empty message and no functions). Returns true
// when fn returned normally. A plan function that throws is ignored.
bool RecoverImpl(const RecoveryPlan* plan, const Logger& logger, void (*call)(void*),
                 void* fn) noexcept;

template <class F>
[[gnu::always_inline]] inline bool Recover(const RecoveryPlan& plan, const Logger& logger, F&& fn) {
  return RecoverImpl(
      &plan, logger, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

template <class F>
[[gnu::always_inline]] inline bool Recover(const Logger& logger, F&& fn) {
  return RecoverImpl(
      nullptr, logger, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace qv::logutil

#endif  // QV_03_LOG_LOGUTIL_RECOVER_H_
