/*
 * Binds topic templates, records which connections subscribe to them, and fans published payloads
 * out to those connections. A request is matched against the bound templates; the one that fits
 * runs its guards and stores an entry under the connection. A publish walks these entries, applies
 * filter and middlewares, and queues one shared text per distinct topic. Changes to the entries
 * queue hook runs, which one task per topic drains later. Locks nest from the router's to a
 * topic's subscription lock to its hook or run lock; keep that order.
 */
#include "09_beast/ws/wsserver/router.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "02_util/ctxutil/ctxutil.h"
#include "02_util/supervisor/supervisor.h"
#include "09_beast/ws/wsserver/connection.h"

namespace qv::wsserver {

const Error ErrInvalidTopic = NewError("invalid topic");
const Error ErrSubscriptionRefused = NewError("subscription refused");

namespace {

const ContextKey<TopicParams> kParamsKey;

// Writes to stderr and flushes before abort(), which runs no destructors and need not flush
// streams.
[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

struct PathElem {
  bool placeholder = false;
  std::string value;  // the literal, or the placeholder's name
};

// One subscription of a connection to a bound template.
struct Sub {
  // Tells apart the subscriptions one connection holds on the same template; AddSub and RemoveSub
  // compare it as a whole.
  TopicParams params;
  Context ctx;       // the connection's, carrying params when there are any
  std::string base;  // "<op>@<path with values>", without descriptor
  std::string pub;   // "pub~" + base
};

// The JSON string form of a topic text. The last character of a topic may
// be anything, so it is escaped (invalid UTF-8 replaced) like any text.
std::string QuoteTopic(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Context NewTopicParamsContext(const Context& ctx, TopicParams params) {
  return WithValue(ctx, kParamsKey, std::move(params));
}

const TopicParams* TopicParamFromContext(const Context& ctx) { return ctx.Value(kParamsKey); }

// Must be owned by a shared_ptr: Fire gives the hook task shared_from_this(), so the topic lives
// while its hooks run. Pattern, path, middlewares and guards do not change after construction and
// are read without a lock.
class Router::BoundTopic final : public Topic,
                                 public std::enable_shared_from_this<Router::BoundTopic> {
 public:
  BoundTopic(wsutil::Topic pattern, std::vector<Middleware> middlewares,
             std::vector<Middleware> guards)
      : pattern_(std::move(pattern)),
        middlewares_(std::move(middlewares)),
        guards_(std::move(guards)) {
    for (const auto& seg : pattern_.Path) {
      PathElem e;
      // The length test comes first because front() and back() are undefined on an empty segment.
      // "{symbol}" has 8 characters, so substr(1, 6) leaves the name "symbol".
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        e.placeholder = true;
        e.value = seg.substr(1, seg.size() - 2);
        has_placeholders_ = true;
      } else {
        e.value = seg;
      }
      path_.push_back(std::move(e));
    }
  }

  // Whether topic names this template; captures the placeholders' values.
  bool Match(const wsutil::Topic& topic, TopicParams* params) const {
    // The descriptor is not compared, so "sub" and "unsub" requests find the same template.
    if (topic.Operation != pattern_.Operation || topic.Path.size() != path_.size()) return false;
    TopicParams captured;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (path_[i].placeholder) {
        captured[path_[i].value] = topic.Path[i];
      } else if (path_[i].value != topic.Path[i]) {
        return false;
      }
    }
    *params = std::move(captured);
    return true;
  }

  // The concrete text of a subscription with descriptor (none when empty).
  std::string Format(const TopicParams& params, std::string_view descriptor) const {
    wsutil::Topic t{std::string(descriptor), pattern_.Operation, {}};
    t.Path.reserve(path_.size());
    for (const auto& e : path_) {
      if (!e.placeholder) {
        t.Path.push_back(e.value);
      } else if (auto it = params.find(e.value); it != params.end()) {
        t.Path.push_back(it->second);
      } else {
        // An empty segment keeps the others in position. Parameters captured by Match name every
        // placeholder and do not get here.
        t.Path.emplace_back();
      }
    }
    return t.String();
  }

  // False when a guard refuses the subscription.
  bool AddSub(const std::shared_ptr<Connection>& conn, TopicParams params) {
    // Guards run before the lock is taken, so a slow one does not hold up publishing. They also
    // run for a repeated subscription, which can therefore be refused although the first one
    // stands.
    if (!guards_.empty()) {
      Context ctx = has_placeholders_ ? NewTopicParamsContext(conn->ctx(), params) : conn->ctx();
      std::string text = Format(params, "");
      for (const auto& guard : guards_) {
        if (!guard(ctx, text)) return false;
      }
    }
    WriterLock lock(subs_mu_);
    auto it = subs_.find(conn);
    if (it != subs_.end()) {
      // A repeat counts as success but adds no entry and fires no hook. Without placeholders a
      // connection has at most one entry here.
      if (!has_placeholders_) return true;
      for (const auto& s : it->second) {
        if (s.params == params) return true;
      }
    }
    // Tested before the insertion below, and queued ahead of the subscription hooks, so a feed can
    // start before the first subscriber is announced.
    if (subs_.empty()) Fire(first_sub_, nullptr);
    Sub s;
    s.ctx = has_placeholders_ ? NewTopicParamsContext(conn->ctx(), params) : conn->ctx();
    s.base = Format(params, "");
    s.pub = "pub~" + s.base;
    s.params = std::move(params);
    Context sub_ctx = s.ctx;
    subs_[conn].push_back(std::move(s));
    Fire(sub_, &sub_ctx);
    return true;
  }

  void RemoveSub(const std::shared_ptr<Connection>& conn, const TopicParams& params) {
    WriterLock lock(subs_mu_);
    auto it = subs_.find(conn);
    if (it == subs_.end()) return;
    auto& list = it->second;
    std::size_t i = 0;
    // Without placeholders i stays 0, the connection's single entry.
    if (has_placeholders_) {
      while (i < list.size() && list[i].params != params) ++i;
      if (i == list.size()) return;
    }
    // Copied out first, because the slot is overwritten next. The order within the list has no
    // meaning, so the last entry fills the gap.
    Context sub_ctx = list[i].ctx;
    list[i] = std::move(list.back());
    list.pop_back();
    if (list.empty()) subs_.erase(it);
    Fire(unsub_, &sub_ctx);
    if (subs_.empty()) Fire(last_unsub_, nullptr);
  }

  void RemoveConn(const std::shared_ptr<Connection>& conn) {
    WriterLock lock(subs_mu_);
    auto it = subs_.find(conn);
    if (it == subs_.end()) return;
    // Queued before the erase, since the contexts live in the entries; Fire copies them.
    for (const auto& s : it->second) Fire(unsub_, &s.ctx);
    subs_.erase(it);
    if (subs_.empty()) Fire(last_unsub_, nullptr);
  }

  void OnFirstSub(Hook hook) override { AddHook(first_sub_, std::move(hook)); }
  void OnLastUnsub(Hook hook) override { AddHook(last_unsub_, std::move(hook)); }
  void OnSub(Hook hook) override { AddHook(sub_, std::move(hook)); }
  void OnUnsub(Hook hook) override { AddHook(unsub_, std::move(hook)); }

  // Holds the shared lock until every delivery is queued or given up. Publishes may overlap, but
  // subscription changes wait, so a filter or middleware must not subscribe, unsubscribe or call
  // Drop on this topic.
  void Publish(const Context& ctx, const nlohmann::ordered_json& payload,
               const Filter& filter) override {
    if (ctx.Done()) return;
    // One start serves all deliveries, so waits for full queues overlap instead of adding up: with
    // a timeout of 5 s, two full connections hold the publish for about 5 s, not 10.
    SteadyTime start = std::chrono::steady_clock::now();
    ReaderLock lock(subs_mu_);
    if (subs_.empty()) return;
    // The payload is encoded once; each distinct topic text once more.
    std::string payload_text;
    Error encode_err;
    // dump() throws on invalid UTF-8. Nothing is sent then, and the error is logged once per
    // accepted subscription.
    try {
      payload_text = payload.dump();
    } catch (const std::exception& e) {
      encode_err = Errorf("failed to encode JSON: {}", e.what());
    }
    // The keys view the entries' pub strings, which stay put while the shared lock is held.
    std::unordered_map<std::string_view, Text> encoded;
    // Subscriptions mostly share one text: the last one found is tried first.
    const std::string* last_pub = nullptr;
    // The pumps this starts go to each I/O thread together.
    wsconn::PumpBatch batch;
    Text* last = nullptr;
    for (const auto& [conn, list] : subs_) {
      for (const auto& s : list) {
        if (!Accepts(s, filter)) continue;
        if (encode_err) {
          conn->log().Error(encode_err, "cannot encode websocket payload");
          continue;
        }
        if (!last_pub || *last_pub != s.pub) {
          last = &encoded[s.pub];  // the map's values stay where they are
          last_pub = &s.pub;
        }
        Text& text = *last;
        // A null value is one that operator[] has just created: this topic text is not encoded
        // yet.
        if (!text) {
          std::string msg;
          // The fixed parts take 23 bytes (11 for the payload key with its brace, 9 for the topic
          // key, 2 quotes, 1 closing brace), so 24 is enough unless the topic needs escapes.
          msg.reserve(payload_text.size() + s.pub.size() + 24);
          msg += R"({"payload":)";
          msg += payload_text;
          msg += R"(,"topic":)";
          msg += QuoteTopic(s.pub);
          msg += '}';
          text = std::make_shared<const std::string>(std::move(msg));
        }
        conn->Deliver(ctx, text, start + conn->write_timeout(), &batch);
      }
    }
    batch.Flush();
  }

  void Drop(const Context& ctx, std::string_view reason, const Filter& filter) override {
    SteadyTime start = std::chrono::steady_clock::now();
    WriterLock lock(subs_mu_);
    std::vector<std::pair<std::shared_ptr<Connection>, Text>> notices;
    std::string reason_part;
    if (!reason.empty()) {
      reason_part = R"({"reason":)" +
                    nlohmann::json(std::string(reason))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                    R"(,"topic":)";
    } else {
      reason_part = R"({"topic":)";
    }
    // Keeps a Drop that removes nothing from an already empty topic from firing the
    // last-unsubscription hooks.
    bool dropped = false;
    for (auto it = subs_.begin(); it != subs_.end();) {
      auto& list = it->second;
      for (std::size_t i = 0; i < list.size();) {
        // Templates carry no descriptor, so the filter sees the bare text.
        if (filter && !filter(list[i].ctx, list[i].base)) {
          ++i;
          continue;
        }
        dropped = true;
        Fire(unsub_, &list[i].ctx);
        notices.emplace_back(it->first,
                             std::make_shared<const std::string>(
                                 reason_part + QuoteTopic("drop~" + list[i].base) + "}"));
        // The next entry moves into slot i, so i is not advanced.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      }
      it = list.empty() ? subs_.erase(it) : std::next(it);
    }
    if (dropped && subs_.empty()) Fire(last_unsub_, nullptr);
    // Still under the exclusive lock, so no publish on this topic can slip in between the removal
    // and its notice. If ctx ends here, the remaining subscriptions are gone without a notice.
    for (const auto& [conn, text] : notices) {
      if (ctx.Done()) break;
      conn->Deliver(ctx, text, start + conn->write_timeout());
    }
  }

  // Must not be called from a hook of this topic: it would wait for the task it runs on.
  void Close() { supv_.CloseAndWait(); }

 private:
  using HookList = std::vector<std::shared_ptr<const Hook>>;

  // The publish's filter first: a middleware may count what it passes, and
  // what the filter leaves out is no delivery.
  bool Accepts(const Sub& s, const Filter& filter) const {
    // Filter and middlewares see the text with "pub~", whereas guards and Drop's filter see it
    // bare.
    if (filter && !filter(s.ctx, s.pub)) return false;
    for (const auto& mw : middlewares_) {
      if (!mw(s.ctx, s.pub)) return false;
    }
    return true;
  }

  void AddHook(HookList& list, Hook hook) {
    MutexLock lock(hooks_mu_);
    list.push_back(std::make_shared<const Hook>(std::move(hook)));
  }

  // Queues one run per hook of list. Subscription hooks get the
  // subscription's context joined with the task's (values from the first).
  void Fire(const HookList& list, const Context* sub_ctx) {
    // The copy fixes which hooks this event runs: one added later does not see it. Copying is
    // cheap because the list holds shared pointers.
    HookList hooks;
    {
      MutexLock lock(hooks_mu_);
      if (list.empty()) return;
      hooks = list;
    }
    std::optional<Context> sc;
    if (sub_ctx) sc = *sub_ctx;
    MutexLock lock(run_mu_);
    for (auto& hook : hooks) {
      runs_.push_back([hook, sc](const Context& task_ctx) {
        if (!sc) {
          (*hook)(task_ctx);
          return;
        }
        auto [joined, release] = ctxutil::MultiContext({*sc, task_ctx});
        (*hook)(joined);
      });
    }
    // running_ changes only under run_mu_, together with the queue: a run is either seen by the
    // current task or starts a new one, and two tasks never drain at once.
    if (!running_) {
      running_ = true;
      supv_.Go([self = shared_from_this()](const Context& ctx) { self->RunHooks(ctx); });
    }
  }

  // One task at a time drains the runs, so hooks keep the order of their
  // causes.
  void RunHooks(const Context& ctx) {
    while (true) {
      std::function<void(const Context&)> run;
      {
        // Released before the run is called, so a hook may cause further events; their runs join
        // the end of the queue and this loop reaches them.
        MutexLock lock(run_mu_);
        if (runs_.empty()) {
          running_ = false;
          return;
        }
        run = std::move(runs_.front());
        runs_.pop_front();
      }
      run(ctx);
    }
  }

  wsutil::Topic pattern_;
  std::vector<PathElem> path_;
  bool has_placeholders_ = false;
  std::vector<Middleware> middlewares_;
  std::vector<Middleware> guards_;
  supervisor::Supervisor supv_;

  SharedMutex subs_mu_;
  // No list stays empty once the lock is released, so subs_.empty() means that nobody subscribes.
  // The key keeps the connection alive until its last entry goes.
  std::map<std::shared_ptr<Connection>, std::vector<Sub>> subs_ GUARDED_BY(subs_mu_);

  // Guards the hook lists. They are not annotated: AddHook and Fire take
  // the list to use by reference, which the analysis cannot follow.
  Mutex hooks_mu_;
  HookList sub_, unsub_, first_sub_, last_unsub_;

  Mutex run_mu_;
  std::deque<std::function<void(const Context&)>> runs_ GUARDED_BY(run_mu_);
  bool running_ GUARDED_BY(run_mu_) = false;
};

Router::Router() = default;
Router::~Router() = default;

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

void Router::Bind(std::string_view tmpl, std::shared_ptr<Binder> binder,
                  std::vector<Middleware> middlewares, std::vector<Middleware> guards) {
  auto parsed = wsutil::ParseTopic(tmpl);
  if (!parsed) Fatal(fmt::format("wsserver: {}", parsed.error().Text()));
  if (!binder) Fatal("wsserver: invalid binder");
  WriterLock lock(mu_);
  if (topics_.contains(tmpl)) Fatal(fmt::format("wsserver: multiple registrations for {}", tmpl));
  auto topic =
      std::make_shared<BoundTopic>(std::move(*parsed), std::move(middlewares), std::move(guards));
  topics_.emplace(std::string(tmpl), topic);
  // Called under the exclusive lock, so no subscription can find the topic before the binder has
  // added its hooks.
  binder->Bind(topic);
}

void Router::BindFunc(std::string_view tmpl, BinderFunc fn, std::vector<Middleware> middlewares,
                      std::vector<Middleware> guards) {
  class FuncBinder final : public Binder {
   public:
    explicit FuncBinder(BinderFunc fn) : fn_(std::move(fn)) {}
    void Bind(std::shared_ptr<Topic> topic) override { fn_(std::move(topic)); }

   private:
    BinderFunc fn_;
  };
  // An empty function becomes a null binder, so Bind stops the program with the same message.
  Bind(tmpl, fn ? std::make_shared<FuncBinder>(std::move(fn)) : nullptr, std::move(middlewares),
       std::move(guards));
}

void Router::Close() {
  // Held while the hook tasks end, so a hook must not wait for a router operation during Close.
  WriterLock lock(mu_);
  for (auto& [name, topic] : topics_) topic->Close();
}

std::shared_ptr<Router::BoundTopic> Router::Find(const wsutil::Topic& topic,
                                                 TopicParams* params) const {
  ReaderLock lock(mu_);
  for (const auto& [name, t] : topics_) {
    if (t->Match(topic, params)) return t;
  }
  return nullptr;
}

Error Router::AddTopicSub(const wsutil::Topic& topic, const std::shared_ptr<Connection>& conn) {
  TopicParams params;
  auto t = Find(topic, &params);
  if (!t) return ErrInvalidTopic;
  if (!t->AddSub(conn, std::move(params))) return ErrSubscriptionRefused;
  return {};
}

void Router::RemoveTopicSub(const wsutil::Topic& topic, const std::shared_ptr<Connection>& conn) {
  TopicParams params;
  // An unknown topic or a subscription that does not exist is ignored.
  if (auto t = Find(topic, &params)) t->RemoveSub(conn, params);
}

void Router::RemoveConn(const std::shared_ptr<Connection>& conn) {
  // Shared is enough: the set of topics stays as it is, and each topic locks its own entries.
  ReaderLock lock(mu_);
  for (const auto& [name, t] : topics_) t->RemoveConn(conn);
}

}  // namespace qv::wsserver
