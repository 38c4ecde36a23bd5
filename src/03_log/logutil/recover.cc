/*
 * Turns an exception that escapes a unit of work into a crash report and an error record.
 * RecoverImpl catches it, CurrentFaultError converts it, and CriticalSkipFrames reports it and
 * starts the record, which the plan's fields and message complete. Reporting comes before the
 * record because its outcome decides which error text is logged. A mutex guards the separate
 * process-wide logger for internal errors.
 */
#include "03_log/logutil/recover.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "03_log/crash/client.h"

namespace qv::logutil {

const qv::Error ErrInternal = NewError("internal error");
const qv::Error ErrUnknownFault = NewError("panic of unknown type");

namespace {

void RunQuietly(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    // The fault being recovered is the one that matters.
  }
}

}  // namespace

// Must stay a real frame: skip counts it first, so inlining would shift every captured stack by
// one.
[[gnu::noinline]] Event CriticalSkipFrames(const qv::Error& err, int skip, const Logger& logger,
                                           bool* reported) {
  auto client = crash::Current();
  bool taken = false;
  if (client->Enabled()) {
    crash::Event event;
    event.level = "error";
    event.exceptions.push_back(
        {err.Text(), crash::CaptureStack(static_cast<std::size_t>(std::max(skip, 0)))});
    // An empty result from Capture means the event was not taken, which keeps the cause in the log
    // record.
    taken = !client->Capture(std::move(event)).empty();
  }
  if (reported) *reported = taken;
  Event record = logger.At(Level::kError);
  // Without a crash report the log is the only place the cause can go.
  record.Err(IsDevelopment() || !taken ? err : ErrInternal);
  return record;
}

namespace {

std::mutex& InternalLogMutex() {
  static std::mutex mu;
  return mu;
}

// Never deleted, so no destructor runs for it at exit. Access it only with InternalLogMutex held.
Logger& InternalLogSlot() {
  static Logger* log = new Logger(Logger::Nop());
  return *log;
}

}  // namespace

Logger InstallInternalErrorLog(Logger log) {
  std::lock_guard lock(InternalLogMutex());
  // After the swap the parameter holds the previous logger, which is what the caller gets back.
  std::swap(InternalLogSlot(), log);
  return log;
}

Logger InternalErrorLog() {
  std::lock_guard lock(InternalLogMutex());
  return InternalLogSlot();
}

[[gnu::noinline]] Event Critical(const qv::Error& err, const Logger& logger) {
  // The two skipped frames are CriticalSkipFrames and this function.
  Event record = CriticalSkipFrames(err, 2, logger);
  asm volatile("");  // keeps this frame on the stack: no tail call
  return record;
}

RecoveryPlan& RecoveryPlan::LocalFields(Fields fields) & {
  for (const auto& f : fields) {
    std::string value;
    // Rendered at once, because a Value may only refer to the caller's data and the plan can live
    // longer.
    f.value.AppendJSON(&value);
    // Keeps fields_ sorted with unique keys: adding b, a, b leaves a and then b with its last
    // value.
    auto it = std::lower_bound(fields_.begin(), fields_.end(), f.key,
                               [](const auto& kv, std::string_view k) { return kv.first < k; });
    if (it != fields_.end() && it->first == f.key) {
      it->second = std::move(value);
    } else {
      fields_.emplace(it, std::string(f.key), std::move(value));
    }
  }
  return *this;
}

qv::Error CurrentFaultError() noexcept {
  if (!std::current_exception()) return qv::Error();
  try {
    throw;
  } catch (const qv::Error& e) {
    // An empty Error would read as no fault at all, so it is replaced.
    return e ? e : ErrUnknownFault;
  } catch (const std::exception& e) {
    return NewError(e.what());
  } catch (const std::string& s) {
    return NewError(s);
  } catch (const std::string_view& s) {
    return NewError(std::string(s));
  } catch (const char* s) {
    return NewError(s ? s : "");
  } catch (...) {
    return ErrUnknownFault;
  }
}

[[gnu::noinline]] bool RecoverImpl(const RecoveryPlan* plan, const Logger& logger,
                                   void (*call)(void*), void* fn) noexcept {
  try {
    call(fn);
    return true;
  } catch (...) {
    qv::Error err = CurrentFaultError();
    // Both plan functions run through RunQuietly, since an exception leaving this noexcept
    // function would end the process.
    if (plan && plan->before_send_) RunQuietly(plan->before_send_);
    Event record = CriticalSkipFrames(err, 2, logger);
    if (plan) {
      // The values are already JSON text; passing them as plain strings would quote them a second
      // time.
      for (const auto& [key, value] : plan->fields_) record.With(key, RawJSON{value});
    }
    record.Msg(plan ? std::string_view(plan->message_) : std::string_view());
    if (plan && plan->after_send_) RunQuietly(plan->after_send_);
  }
  asm volatile("");
  return false;
}

}  // namespace qv::logutil
