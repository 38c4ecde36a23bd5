// The log area of the API: the stored log records and the "write@logs"
// publisher of each newly stored record.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_LOG_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_LOG_HANDLER_H_

#include <memory>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "06_records/log/log.h"
#include "06_records/log/manager.h"
#include "09_beast/ws/wsserver/router.h"

namespace qv::remote::logs {

class Handler {
 public:
  Handler(logutil::Logger log, std::shared_ptr<log::DB> db,
          std::shared_ptr<log::WriteEvent> events);

  void FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Count(httpserver::ResponseWriter& w, httpserver::Request& r);

  void BindWrite(std::shared_ptr<wsserver::Topic> topic);

 private:
  logutil::Logger log_;
  std::shared_ptr<log::DB> db_;
  std::shared_ptr<log::WriteEvent> events_;
};

}  // namespace qv::remote::logs

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_LOG_HANDLER_H_
