// The exchange configuration area of the API: stored configurations, their
// identities, the active configuration, activation and the
// "activation@exchange.configs.active" publisher.
//
// Answers never show a stored secret; an update that leaves a secret empty
// keeps the stored one of the same exchange type. A configuration is bound
// only to an identity of its own exchange type: binding one of another type
// is refused (400 "invalid identity"), and an update that changes the
// scheme's type without naming an identity gives it a new one.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_CONFIG_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_CONFIG_HANDLER_H_

#include <memory>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "06_records/exchange/config.h"
#include "06_records/exchange/scheme.h"
#include "09_beast/ws/wsserver/router.h"
#include "10_exchange/exchange/interfaces.h"

namespace qv::remote::exchangeconfigs {

// 404 "config not activated".
extern const Error ErrConfigNotActivated;
// 400 "invalid identity": an identity of another exchange type.
extern const Error ErrIdentityType;

class Handler {
 public:
  // kinds: the scheme readers of every exchange type the program knows.
  Handler(logutil::Logger log, std::shared_ptr<exchange::SafeExecutor> manager,
          std::shared_ptr<exchange_scheme::DB> db,
          std::shared_ptr<const exchange_scheme::ProducerKinds> kinds);

  void FetchActive(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Activate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Create(httpserver::ResponseWriter& w, httpserver::Request& r);
  void UpdateByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void DeleteByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchByID(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchMany(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Count(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchManyExchangeIdentities(httpserver::ResponseWriter& w, httpserver::Request& r);

  void BindActivation(std::shared_ptr<wsserver::Topic> topic);

 private:
  logutil::Logger log_;
  std::shared_ptr<exchange::SafeExecutor> manager_;
  std::shared_ptr<exchange_scheme::DB> db_;
  std::shared_ptr<const exchange_scheme::ProducerKinds> kinds_;
};

// The configuration as answers show it: every secret emptied.
Result<nlohmann::ordered_json> PublicJSON(const exchange_scheme::Config& c);

}  // namespace qv::remote::exchangeconfigs

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_CONFIG_HANDLER_H_
