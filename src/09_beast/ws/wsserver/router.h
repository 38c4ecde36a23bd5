// The publish/subscribe core of the WebSocket server: topic templates bound
// to a router, subscriptions matched to them, and publishing.
//
// At start-up the owner binds templates such as "update@engine.state" or
// "update@exchange.live.candle.{symbol}.{interval}", each with middlewares
// (checks every delivery must pass), guards (checks a subscription must pass
// when it is made; a refused one is answered false and never exists) and a
// binder that receives the bound Topic. The binder keeps the topic to
// publish on it and registers hooks that fire when clients subscribe and
// unsubscribe, so that it feeds the topic only while someone follows it. A
// path segment written in braces is a placeholder: a subscription fills it,
// and hooks, middlewares, guards and filters read the values with
// TopicParamFromContext.
//
// Wire forms (keys in this order): published {"payload": <value>, "topic":
// "pub~<op>@<path with values>"}; drop notice {"reason": <text, left out when
// empty>, "topic": "drop~<op>@<path with values>"}.
//
// Hooks of one topic run one at a time, in the order of the events that
// caused them, on tasks of the topic's own supervisor; the caller does not
// wait for them and they may call back into the topic (Drop, for example).
//
// Thread safety: every operation may be called from any thread, except that
// a binder must not bind or subscribe itself (Bind holds the router lock).
#ifndef QV_09_BEAST_WS_WSSERVER_ROUTER_H_
#define QV_09_BEAST_WS_WSSERVER_ROUTER_H_

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/mutex.h"
#include "05_http/wsutil/topic.h"

namespace qv::wsserver {

class Connection;

// "invalid topic": no bound template matches a subscription.
extern const Error ErrInvalidTopic;
// "subscription refused": a guard of the template refused a subscription.
extern const Error ErrSubscriptionRefused;

// Placeholder name to the concrete segment of one subscription.
using TopicParams = std::map<std::string, std::string, std::less<>>;

Context NewTopicParamsContext(const Context& ctx, TopicParams params);
// The parameters ctx carries; null when it carries none.
const TopicParams* TopicParamFromContext(const Context& ctx);

using Hook = std::function<void(const Context& ctx)>;
// A check of one delivery: the subscription's context and its topic text.
using Middleware = std::function<bool(const Context& ctx, std::string_view topic)>;
using Filter = Middleware;  // empty: accept all

// A bound template, as its binder sees it.
class Topic {
 public:
  virtual ~Topic() = default;
  // Removes the subscriptions that filter accepts (all without one), runs
  // their unsubscription hooks, and sends each a drop notice with reason.
  // Middlewares are not applied to drop notices.
  virtual void Drop(const Context& ctx, std::string_view reason, const Filter& filter = {}) = 0;
  // Hooks apply to events after they are added.
  virtual void OnFirstSub(Hook hook) = 0;
  virtual void OnLastUnsub(Hook hook) = 0;
  virtual void OnSub(Hook hook) = 0;
  virtual void OnUnsub(Hook hook) = 0;
  // Sends payload to every subscription that the middlewares and filter
  // accept; returns once every delivery is queued or given up.
  virtual void Publish(const Context& ctx, const nlohmann::ordered_json& payload,
                       const Filter& filter = {}) = 0;
};

class Binder {
 public:
  virtual ~Binder() = default;
  virtual void Bind(std::shared_ptr<Topic> topic) = 0;
};
using BinderFunc = std::function<void(std::shared_ptr<Topic> topic)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds a template once, at start-up. A template that breaks the topic
  // grammar, an absent binder or a second binding of a template is a
  // programming error: the program stops with "wsserver: <parse error>",
  // "wsserver: invalid binder" or "wsserver: multiple registrations for
  // <template>".
  // Guards get the subscription's context (with its placeholder values) and
  // its topic text without descriptor.
  void Bind(std::string_view tmpl, std::shared_ptr<Binder> binder,
            std::vector<Middleware> middlewares = {}, std::vector<Middleware> guards = {});
  void BindFunc(std::string_view tmpl, BinderFunc fn, std::vector<Middleware> middlewares = {},
                std::vector<Middleware> guards = {});
  // Ends every topic's hook tasks and waits for them.
  void Close();

  // For the connections: ErrInvalidTopic when no template matches,
  // ErrSubscriptionRefused when a guard refuses.
  Error AddTopicSub(const wsutil::Topic& topic, const std::shared_ptr<Connection>& conn);
  void RemoveTopicSub(const wsutil::Topic& topic, const std::shared_ptr<Connection>& conn);
  // Removes every subscription of conn, running its unsubscription hooks.
  void RemoveConn(const std::shared_ptr<Connection>& conn);

  class BoundTopic;

 private:
  std::shared_ptr<BoundTopic> Find(const wsutil::Topic& topic, TopicParams* params) const;

  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<BoundTopic>, std::less<>> topics_ GUARDED_BY(mu_);
};

std::shared_ptr<Router> NewRouter();

}  // namespace qv::wsserver

#endif  // QV_09_BEAST_WS_WSSERVER_ROUTER_H_
