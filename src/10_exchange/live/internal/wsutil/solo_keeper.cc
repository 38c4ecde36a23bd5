#include "10_exchange/live/internal/wsutil/solo_keeper.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "10_exchange/live/internal/wsutil/change_signal.h"

namespace qv::live::wsutil {

namespace {

// One wanted topic. subbed: a subscription is wanted (else an
// unsubscription); confirmed: the server confirmed what subbed asks for.
// held: the server may hold the subscription on the current connection (a
// subscribe went out, or was confirmed), so dropping the wish owes an
// unsubscribe. solo: the topic goes in a payload of its own (a payload
// naming it with others was refused).
struct Entry {
  explicit Entry(std::string t) : topic(std::move(t)) {}
  const std::string topic;
  bool subbed = true;
  bool confirmed = false;
  bool held = false;
  bool solo = false;
};

}  // namespace

struct SoloSubKeeper::Shared {
  Shared(std::shared_ptr<SoloSubFormatter> f, Duration p, bool manual, std::size_t batch)
      : fmt(std::move(f)), pause(p), manual_confirm(manual), max_batch(batch == 0 ? 1 : batch) {}

  const std::shared_ptr<SoloSubFormatter> fmt;
  const Duration pause;
  const bool manual_confirm;
  const std::size_t max_batch;
  ChangeSignal signal;

  mutable SharedMutex mu;  // guards subs and every entry
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> subs GUARDED_BY(mu);

  Mutex subscribed_mu;
  std::vector<SoloSubKeeper::SubscribedFunc> subscribed GUARDED_BY(subscribed_mu);

  // Tells the OnSubscribed functions, without mu held.
  void Subscribed(std::string_view topic) {
    std::vector<SoloSubKeeper::SubscribedFunc> fns;
    {
      MutexLock lock(subscribed_mu);
      fns = subscribed;
    }
    for (const auto& fn : fns) fn(topic);
  }

  // Whether e is the keeper's entry of its topic.
  bool Holds(const std::shared_ptr<Entry>& e) const REQUIRES_SHARED(mu) {
    auto it = subs.find(e->topic);
    return it != subs.end() && it->second == e;
  }

  void Remove(const std::shared_ptr<Entry>& e) REQUIRES(mu) {
    if (Holds(e)) subs.erase(e->topic);
  }

  // Applies Unsubscribe to e; true when an unsubscribe is owed now.
  bool Drop(const std::shared_ptr<Entry>& e) REQUIRES(mu) {
    if (!e->subbed) return false;
    if (!e->confirmed && !e->held) {
      Remove(e);
      return false;
    }
    e->subbed = false;
    e->confirmed = false;
    e->held = true;
    return true;
  }
};

namespace {

class SoloPayload final : public SubPayloader {
 public:
  SoloPayload(std::shared_ptr<SoloSubKeeper::Shared> s, std::vector<std::shared_ptr<Entry>> es)
      : s_(std::move(s)), es_(std::move(es)) {}

  PayloadMessage Payload() override {
    bool subbed = false;
    std::vector<std::shared_ptr<Entry>> owed;
    {
      WriterLock lock(s_->mu);
      for (const auto& e : es_) {
        // Owed no more (confirmed, or left the keeper since Payloads).
        if (e->confirmed || !s_->Holds(e)) continue;
        if (owed.empty()) subbed = e->subbed;
        if (e->subbed != subbed) continue;  // turned around: the next run's
        // From here on the server may hold it, whatever becomes of the send.
        if (subbed) e->held = true;
        owed.push_back(e);
      }
    }
    if (owed.empty()) return {};
    std::vector<std::string> topics;
    topics.reserve(owed.size());
    for (const auto& e : owed) topics.push_back(e->topic);
    PayloadMessage out;
    out.message = subbed ? s_->fmt->SubMessages(topics) : s_->fmt->UnsubMessages(topics);
    if (!out.message || s_->manual_confirm) return out;
    out.confirm = [s = s_, owed = std::move(owed), topics = std::move(topics),
                   subbed](std::string_view reply) {
      const bool ok =
          subbed ? s->fmt->ConfirmSubs(topics, reply) : s->fmt->ConfirmUnsubs(topics, reply);
      if (!ok && subbed && owed.size() > 1) {
        // One refused name must not keep the others of its payload out:
        // each is asked again on its own, at once.
        WriterLock lock(s->mu);
        bool again = false;
        for (const auto& e : owed) {
          if (!e->subbed || e->confirmed || !s->Holds(e)) continue;
          e->solo = true;
          again = true;
        }
        if (again) s->signal.Raise();
        return;
      }
      if (!ok) return;
      WriterLock lock(s->mu);
      std::vector<std::string> confirmed;
      for (const auto& e : owed) {
        // Only the state this message asked for is confirmed: the entry may
        // have been turned around since it went out.
        if (e->subbed != subbed || e->confirmed) continue;
        if (subbed) {
          e->confirmed = true;
          confirmed.push_back(e->topic);
        } else {
          e->confirmed = true;
          e->held = false;
          s->Remove(e);
        }
      }
      lock.Unlock();
      for (const std::string& topic : confirmed) s->Subscribed(topic);
    };
    return out;
  }

 private:
  std::shared_ptr<SoloSubKeeper::Shared> s_;
  std::vector<std::shared_ptr<Entry>> es_;
};

}  // namespace

SoloSubKeeper::SoloSubKeeper(std::shared_ptr<SoloSubFormatter> fmt, Duration pause,
                             bool manual_confirm, std::size_t max_batch)
    : s_(std::make_shared<Shared>(std::move(fmt), pause, manual_confirm, max_batch)) {}

SoloSubKeeper::~SoloSubKeeper() { Close(); }

void SoloSubKeeper::Subscribe(std::string_view topic) {
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) {
    s_->subs.emplace(std::string(topic), std::make_shared<Entry>(std::string(topic)));
    s_->signal.Raise();
    return;
  }
  Entry& e = *it->second;
  if (e.subbed) return;
  // Wanted again while its unsubscription is owed or on its way: owe the
  // subscription again, or the topic would end up unsubscribed.
  e.subbed = true;
  e.confirmed = false;
  s_->signal.Raise();
}

void SoloSubKeeper::Unsubscribe(std::string_view topic) {
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return;
  if (s_->Drop(it->second)) s_->signal.Raise();
}

void SoloSubKeeper::UnsubscribeAll() {
  WriterLock lock(s_->mu);
  std::vector<std::shared_ptr<Entry>> all;
  all.reserve(s_->subs.size());
  for (const auto& [topic, e] : s_->subs) all.push_back(e);
  bool owed = false;
  for (const auto& e : all) owed = s_->Drop(e) || owed;
  if (owed) s_->signal.Raise();
}

void SoloSubKeeper::ConfirmSub(std::string_view topic) {
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return;
  Entry& e = *it->second;
  if (e.subbed && !e.confirmed) {
    e.confirmed = true;
    e.held = true;
    lock.Unlock();
    s_->Subscribed(topic);
  }
}

void SoloSubKeeper::OnSubscribed(SubscribedFunc fn) {
  MutexLock lock(s_->subscribed_mu);
  s_->subscribed.push_back(std::move(fn));
}

void SoloSubKeeper::ConfirmUnsub(std::string_view topic) {
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return;
  if (!it->second->subbed && !it->second->confirmed) s_->subs.erase(it);
}

SubState SoloSubKeeper::State(std::string_view topic) const {
  ReaderLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return SubState::kAbsent;
  const Entry& e = *it->second;
  if (!e.subbed) return SubState::kPendingUnsub;
  return e.confirmed ? SubState::kSubscribed : SubState::kPendingSub;
}

void SoloSubKeeper::OnChange(ChangeFunc fn) { s_->signal.Add(std::move(fn)); }

Payloads SoloSubKeeper::Payloads() {
  wsutil::Payloads out;
  out.pause = s_->pause;
  ReaderLock lock(s_->mu);
  std::vector<std::shared_ptr<Entry>> batch[2];  // unsubscriptions, subscriptions
  auto flush = [&](std::vector<std::shared_ptr<Entry>>& b) {
    if (!b.empty()) out.list.push_back(std::make_shared<SoloPayload>(s_, std::move(b)));
    b.clear();
  };
  for (const auto& [topic, e] : s_->subs) {
    if (e->confirmed) continue;
    if (e->subbed && e->solo) {
      out.list.push_back(std::make_shared<SoloPayload>(s_, std::vector<std::shared_ptr<Entry>>{e}));
      continue;
    }
    std::vector<std::shared_ptr<Entry>>& b = batch[e->subbed ? 1 : 0];
    b.push_back(e);
    if (b.size() >= s_->max_batch) flush(b);
  }
  flush(batch[1]);
  flush(batch[0]);
  return out;
}

void SoloSubKeeper::ResetAll() {
  WriterLock lock(s_->mu);
  for (auto it = s_->subs.begin(); it != s_->subs.end();) {
    Entry& e = *it->second;
    if (!e.subbed) {
      it = s_->subs.erase(it);
      continue;
    }
    e.confirmed = false;
    e.held = false;
    ++it;
  }
}

void SoloSubKeeper::Close() { s_->signal.Close(); }

}  // namespace qv::live::wsutil
