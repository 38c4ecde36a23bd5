/*
 * Carries log events from the logger to the database without making the logging thread wait for a
 * store. DBWriter puts the raw bytes into a bounded queue; a single worker takes them out, decodes
 * them into a Log, stores it and then starts the subscribers' tasks. The queue's mutex and
 * condition variable tie together the writers, the worker, the watcher and Close. Start must run
 * before events are stored, and Close drains the queue before it stops the supervisor.
 */
#include "06_records/log/manager.h"

#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "02_util/jsonutil/parse.h"
#include "03_log/logutil/logutil.h"
#include "03_log/logutil/sinks.h"

namespace qv::log {

namespace {

constexpr size_t kQueueCapacity = 256;

const Error ErrInvalidMessage = NewError("invalid message");
const Error ErrInvalidTimestamp = NewError("invalid timestamp");

// An event as a raw JSON field: without its line feed, which would split
// the line that carries it.
logutil::RawJSON EventField(std::string_view record) {
  // Strips every trailing break, so "{}\r\n" becomes "{}".
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) {
    record.remove_suffix(1);
  }
  return logutil::RawJSON{record};
}

}  // namespace

std::string_view LevelName(int level) {
  // Checked before the cast: -1, 4 and kNoLevel (6) all give the empty name.
  if (level < 0 || level > 3) return "";
  return logutil::LevelName(static_cast<logutil::Level>(level));
}

nlohmann::ordered_json ToJSON(const Log& l) {
  nlohmann::ordered_json j;
  j["id"] = l.ID;
  j["created_at"] = l.CreatedAt.FormatRFC3339();
  j["level"] = LevelName(l.Level);
  j["message"] = l.Message;
  // Metadata of "{}" counts as empty too, so the key is then left out.
  if (!l.Metadata.empty()) {
    j["metadata"] = jsonutil::Parse<nlohmann::ordered_json>(l.Metadata.json());
  }
  return j;
}

// The write queue; closed by Close or once the supervisor's context has
// ended, after which nothing is put into it.
struct Manager::Queue {
  // Guards steps, closed and drained; cv wakes the worker and Close.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> steps;
  bool closed = false;
  bool drained = false;  // the worker has ended
};

Manager::Manager(std::shared_ptr<Creator> db)
    : db_(std::move(db)), exec_(std::make_unique<Queue>()) {}

// The tasks use this object through a captured pointer, so they must end before its members are
// destroyed.
Manager::~Manager() { supv_.CloseAndWait(); }

void Manager::Start(logutil::Logger writer_log) {
  writer_log_ = std::move(writer_log);
  // The watcher: closing the supervisor closes the queue.
  supv_.Go([this](const Context& ctx) {
    ctx.WaitDone();
    std::lock_guard lock(exec_->mu);
    exec_->closed = true;
    exec_->cv.notify_all();
  });
  // The store worker: one step at a time, in queue order, until the queue
  // is closed and empty.
  supv_.Go([this](const Context& ctx) {
    for (;;) {
      Step step;
      {
        std::unique_lock lock(exec_->mu);
        // Closing wakes the worker too, but it leaves only when no step remains; a closed queue
        // with steps is still worked off.
        exec_->cv.wait(lock, [&] { return exec_->closed || !exec_->steps.empty(); });
        if (exec_->steps.empty()) {
          exec_->drained = true;
          exec_->cv.notify_all();
          return;
        }
        // The step is moved out and the lock released before storing, so a slow database does not
        // block Enqueue.
        step = std::move(exec_->steps.front());
        exec_->steps.pop_front();
      }
      if (Error err = Store(ctx, step)) {
        logutil::NoContextLogger(err, writer_log_)
            .At(logutil::Level::kError)
            .Err(err)
            .With("log_data", EventField(step.bytes))
            .Msg("log cannot be inserted into the database");
      }
    }
  });
}

bool Manager::Enqueue(int level, std::string_view bytes) {
  std::lock_guard lock(exec_->mu);
  if (exec_->closed) return true;
  // With 255 steps waiting one more fits; with 256 the event is refused. The step being stored has
  // already left the queue and does not count.
  if (exec_->steps.size() >= kQueueCapacity) return false;
  exec_->steps.push_back(Step{level, std::string(bytes)});
  // Waking one thread is enough: Close waits only after setting closed, and from then on this line
  // is not reached.
  exec_->cv.notify_one();
  return true;
}

Error Manager::Store(const Context& ctx, const Step& step) {
  if (Error err = ctx.Err()) return err;
  nlohmann::ordered_json j = jsonutil::Parse<nlohmann::ordered_json>(step.bytes);
  if (j.is_discarded()) return NewError("cannot decode log event: invalid JSON");
  if (!j.is_object()) return NewError("cannot decode log event: not a JSON object");
  auto msg = j.find("message");
  if (msg == j.end() || !msg->is_string()) return ErrInvalidMessage;
  auto tm = j.find("time");
  // A missing time, or one that is not text, becomes empty text and goes through the same parse as
  // a malformed one.
  std::string time_text = tm != j.end() && tm->is_string() ? tm->get<std::string>() : "";
  Result<Time> created = Time::ParseRFC3339(time_text);
  if (!created) return ErrInvalidTimestamp;

  Log rec;
  rec.ID = NewSortableID();
  rec.CreatedAt = *created;
  // The level comes from the step, not from the event's own "level" member, which is erased below.
  rec.Level = step.level;
  rec.Message = msg->get<std::string>();
  // What has its own field in the record is removed, and the rest becomes metadata: an event with
  // level, time, message and "n":7 leaves {"n":7}. If nothing is left, the metadata stays absent.
  j.erase("message");
  j.erase("time");
  j.erase("level");
  if (!j.empty()) {
    Result<Metadata> md = Metadata::FromJSON(j.dump());
    if (!md) return md.error();
    rec.Metadata = std::move(*md);
  }
  if (Error err = db_->CreateLog(ctx, rec)) return err;

  // Reached only after a successful store, so subscribers never see a record the database refused.
  // The shared lock keeps OnWrite from changing the list during the loop.
  std::shared_lock lock(fns_mu_);
  for (const WriteFunc& fn : fns_) {
    // Captured by value, since rec ends with this call while the task may still run.
    supv_.Go([fn, rec](const Context& c) { fn(c, rec); });
  }
  return Error();
}

void Manager::OnWrite(WriteFunc fn) {
  std::unique_lock lock(fns_mu_);
  fns_.push_back(std::move(fn));
}

Error Manager::Close() {
  // Held throughout, so a second Close waits for the first.
  std::lock_guard lock(file_mu_);
  {
    // The last records of a run matter most: let the worker store them
    // before its context ends.
    std::unique_lock queue_lock(exec_->mu);
    exec_->closed = true;
    exec_->cv.notify_all();
    // Waiting releases the queue's lock, which the worker needs to take steps; it returns early
    // once drained is set.
    exec_->cv.wait_for(queue_lock, drain_timeout_, [&] { return exec_->drained; });
  }
  supv_.CloseAndWait();
  // Closed after the worker, whose own messages go to the file.
  if (file_) {
    if (Error err = file_->Close()) return err;
    file_.reset();
  }
  return Error();
}

Error DBWriter::Write(logutil::Level level, std::string_view record) {
  return Hand(static_cast<int>(level), record);
}

Error DBWriter::WritePlain(std::string_view record) { return Hand(kNoLevel, record); }

// A refused event is reported through log_, and the result is still no error.
Error DBWriter::Hand(int level, std::string_view record) {
  if (!manager_->Enqueue(level, record)) {
    log_.At(logutil::Level::kError)
        .With("log_data", EventField(record))
        .Msg("cannot enqueue log message");
  }
  return Error();
}

std::pair<std::shared_ptr<Manager>, logutil::Logger> New(std::shared_ptr<Creator> db,
                                                         std::string_view destination,
                                                         int verbosity, bool pretty) {
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Manager> m(new Manager(std::move(db)));
  std::shared_ptr<logutil::Sink> base;
  const bool console = destination == "-";
  if (console) {
    base = logutil::FdSink::Stdout();
  } else {
    // file_ keeps the file itself, even when base is wrapped below, so that Close can close it. It
    // is set before Start, while no other thread knows the manager.
    m->file_ = std::make_shared<RotatingFile>(std::string(destination));
    base = m->file_;
  }
  if (pretty) base = std::make_shared<logutil::ConsoleSink>(base, console);
  // Built on the base sink alone, before the database writer exists, so the pipeline's own
  // messages cannot enter the queue.
  logutil::Logger base_log = logutil::NewLogger(base, verbosity);
  m->Start(logutil::Component("log writer", base_log));
  auto writer = std::make_shared<DBWriter>(logutil::Component("log writer", base_log), m);
  return {m, logutil::NewLogger(std::make_shared<logutil::MultiSink>(
                                    std::vector<std::shared_ptr<logutil::Sink>>{base, writer}),
                                verbosity)};
}

}  // namespace qv::log
