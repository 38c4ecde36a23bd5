// The log pipeline: the program's logger and where its events go.
//
// New makes the program's logger. Every event that passes the verbosity goes
// to the base sink (the console for the destination "-", otherwise the
// rotating log file at that path; in the human-readable form with the pretty
// flag, coloured only on the console) and to the database writer, which
// copies it into a queue of 256 pending events without ever waiting: a full
// queue drops the event with "cannot enqueue log message" on the base sink.
// One worker stores the queued events in order as Log records and, for each
// stored record, starts one task per write subscriber (in registration
// order) with its own copy of the record. The writer's own messages go to
// the base sink only, so a failing database never feeds back into the queue.
//
// Thread safety: every operation may be called from any thread; the logger
// may be used by any number of tasks at once.
#ifndef QV_06_RECORDS_LOG_MANAGER_H_
#define QV_06_RECORDS_LOG_MANAGER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "06_records/log/log.h"
#include "06_records/log/rotating_file.h"

namespace qv::log {

// The level that events written without one carry; it has no name.
inline constexpr int kNoLevel = 6;

// How long Close lets the worker store the queued events.
inline constexpr Duration kDrainTimeout = 3 * kSecond;

// "debug", "info", "warn", "error"; "" for any other number.
std::string_view LevelName(int level);

// The JSON form: "id", "created_at", "level" (its name), "message", and
// "metadata" when not empty.
nlohmann::ordered_json ToJSON(const Log& l);

using WriteFunc = std::function<void(const Context& ctx, const Log& l)>;

// The server's view of the pipeline.
class WriteEvent {
 public:
  virtual ~WriteEvent() = default;
  virtual void OnWrite(WriteFunc fn) = 0;
};

class Manager final : public WriteEvent {
 public:
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Subscribers cannot be removed.
  void OnWrite(WriteFunc fn) override;
  // How long Close lets the worker store the queued events; kDrainTimeout
  // unless set before Close. A test of a slow store sets a long one, so
  // that a busy machine cannot make it drop events.
  void SetDrainTimeout(Duration d) { drain_timeout_ = d; }
  // Ends the pipeline: events logged from now on are dropped without a
  // message, the worker stores what is queued (for up to the drain timeout;
  // what is left then is dropped), the subscribers' tasks end, and last the
  // log file is closed (its error is returned; the pipeline has stopped all
  // the same). Later events are not written to the file either.
  Error Close();

 private:
  friend std::pair<std::shared_ptr<Manager>, logutil::Logger> New(std::shared_ptr<Creator> db,
                                                                  std::string_view destination,
                                                                  int verbosity, bool pretty);
  friend class DBWriter;
  struct Queue;
  struct Step {
    int level;
    std::string bytes;
  };

  explicit Manager(std::shared_ptr<Creator> db);
  void Start(logutil::Logger writer_log);
  // Hands an event over without waiting; false when the queue is full.
  // Events after closing are dropped and count as handed over.
  bool Enqueue(int level, std::string_view bytes);
  Error Store(const Context& ctx, const Step& step);

  std::shared_ptr<Creator> db_;
  // Guards file_.
  std::mutex file_mu_;
  std::shared_ptr<RotatingFile> file_;
  // Guards fns_.
  std::shared_mutex fns_mu_;
  std::vector<WriteFunc> fns_;
  std::unique_ptr<Queue> exec_;
  Duration drain_timeout_ = kDrainTimeout;
  logutil::Logger writer_log_;
  supervisor::Supervisor supv_;
};

// The database sink that the program's logger writes to besides the base
// sink. Write never fails the logger.
class DBWriter final : public logutil::Sink {
 public:
  DBWriter(logutil::Logger log, std::shared_ptr<Manager> manager)
      : log_(std::move(log)), manager_(std::move(manager)) {}
  Error Write(logutil::Level level, std::string_view record) override;
  // An event without a level (kNoLevel).
  Error WritePlain(std::string_view record);

 private:
  Error Hand(int level, std::string_view record);
  logutil::Logger log_;
  std::shared_ptr<Manager> manager_;
};

// The pipeline and the program's logger; verbosity 0 (errors) to 3 (debug).
// It cannot fail: a log file that cannot be opened shows when events are
// written.
std::pair<std::shared_ptr<Manager>, logutil::Logger> New(std::shared_ptr<Creator> db,
                                                         std::string_view destination,
                                                         int verbosity, bool pretty);

}  // namespace qv::log

#endif  // QV_06_RECORDS_LOG_MANAGER_H_
