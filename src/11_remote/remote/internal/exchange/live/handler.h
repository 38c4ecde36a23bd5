// The live market data area of the API: the active exchange's intervals,
// symbols, tickers, candles, account and positions on request, and the four
// live topics relayed from the exchange event broker.
//
// The server subscribes to the broker only while WebSocket clients follow a
// stream: one broker subscription per symbol for tickers, per symbol and
// interval for candles, and one each for positions and account data,
// however many clients share it. Only permitted subscriptions exist (the
// topic table refuses the others when they are made), so nobody without the
// bit keeps a stream alive. A subscription whose symbol or interval does not
// parse is dropped with the parser's message as reason. Subscriptions that
// name one stream in different spellings (an interval alias, "/" for "_")
// share its broker subscription and all receive its messages.
//
// Thread safety: every method may be called from any task; each topic's
// hooks run one at a time against its counters.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_LIVE_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_LIVE_HANDLER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "03_log/logutil/logger.h"
#include "05_http/httpserver/request.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/events.h"
#include "09_beast/ws/wsserver/router.h"
#include "10_exchange/exchange/interfaces.h"

namespace qv::remote::livedata {

// 400 "no symbols provided".
extern const Error ErrNoSymbols;

class Handler {
 public:
  Handler(logutil::Logger log, std::shared_ptr<exchange::Activer> exchanges,
          std::shared_ptr<exchutil::EventSubscriber> events);
  ~Handler();  // releases the broker subscriptions still held

  void FetchIntervals(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchSymbols(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchTickers(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchCandles(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchAccountInfo(httpserver::ResponseWriter& w, httpserver::Request& r);
  void FetchPositions(httpserver::ResponseWriter& w, httpserver::Request& r);

  void BindLiveTickerUpdate(std::shared_ptr<wsserver::Topic> topic);
  void BindLiveCandleUpdate(std::shared_ptr<wsserver::Topic> topic);
  void BindLivePositionsUpdate(std::shared_ptr<wsserver::Topic> topic);
  void BindLiveAccountInfoUpdate(std::shared_ptr<wsserver::Topic> topic);

  // The broker subscriptions held now (for tests and metrics).
  struct Held {
    std::size_t tickers = 0;  // symbols
    std::size_t candles = 0;  // symbol and interval pairs
    bool positions = false;
    bool account = false;
  };
  Held HeldSubscriptions();

 private:
  // Broker subscriptions shared by the subscriptions counted in it.
  struct Counter {
    int64_t count = 0;
    exchutil::Unsubscribe unsub;
  };
  struct State {
    std::mutex mu;
    std::map<asset::Symbol, Counter, std::less<>> tickers;
    std::map<std::pair<asset::Symbol, chartutil::Interval>, Counter, std::less<>> candles;
    exchutil::Unsubscribe positions;
    exchutil::Unsubscribe account;
  };

  std::shared_ptr<exchutil::Adapter> ActiveOrRespond(httpserver::ResponseWriter& w);

  logutil::Logger log_;
  std::shared_ptr<exchange::Activer> exchanges_;
  std::shared_ptr<exchutil::EventSubscriber> events_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::remote::livedata

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_EXCHANGE_LIVE_HANDLER_H_
