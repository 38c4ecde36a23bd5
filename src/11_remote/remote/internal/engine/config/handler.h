// The engine configuration area of the API: stored configurations, the
// active one with its symbol sessions, activation, and the
// "activation@engine.configs.active" and
// "update@engine.configs.active.session" publishers.
//
// Stored records are read and written through the store; everything that
// touches the active configuration goes through the manager. Answers write
// every secret of a scheme as empty text; an update that leaves a secret
// empty keeps the stored one.
//
// A symbol-session update is checked whole against the active
// configuration before anything is switched: an unknown symbol or one
// already in the asked state refuses the request and changes nothing.
// A switch is announced on the session topic like the main loop's.
//
// Thread safety: every method may be called from any request task; session
// updates run one at a time.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CONFIG_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CONFIG_HANDLER_H_

#include <memory>
#include <mutex>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "07_strategy/config/config.h"
#include "07_strategy/config/interfaces.h"
#include "09_beast/ws/wsserver/router.h"

namespace qv::remote::engineconfigs {

// 404 "config not activated".
extern const Error ErrConfigNotActivated;

class Handler {
 public:
  Handler(logutil::Logger log, std::shared_ptr<config::DB> db,
          std::shared_ptr<config::SafeExecutor> manager);

  void FetchActive(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Activate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void UpdateActiveConfigSession(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Create(httpserver::ResponseWriter& w, httpserver::Request& r);
  void UpdateByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void DeleteByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Count(httpserver::ResponseWriter& w, httpserver::Request& r);

  void BindActivation(std::shared_ptr<wsserver::Topic> topic);
  void BindSessionUpdate(std::shared_ptr<wsserver::Topic> topic);

 private:
  logutil::Logger log_;
  std::shared_ptr<config::DB> db_;
  std::shared_ptr<config::SafeExecutor> manager_;

  std::mutex session_mu_;  // one session update at a time
  std::shared_ptr<wsserver::Topic> session_topic_;
};

}  // namespace qv::remote::engineconfigs

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_CONFIG_HANDLER_H_
