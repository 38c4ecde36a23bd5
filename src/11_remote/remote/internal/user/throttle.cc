#include "11_remote/remote/internal/user/throttle.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace qv::remote::users {

namespace {

constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;

// A quiet spell as long as the longest lockout, after the last failure and
// the end of the last lockout, forgives.
bool Forgiven(const LoginThrottle::Entry& e, SteadyTime now) {
  return now - std::max(e.last_failure, e.locked_until) >= kMaxLockout;
}

std::string Digest(std::string_view text) {
  std::array<unsigned char, kDigestSize> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Keys: a tag and the digests, so every key has a fixed size.
struct Keys {
  std::string name, address, pair;
};
Keys KeysOf(std::string_view name, std::string_view address) {
  std::string n = Digest(name);
  std::string a = Digest(ThrottleAddress(address));
  return Keys{"n" + n, "a" + a, "p" + n + a};
}

}  // namespace

std::string ClientAddress(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    std::size_t close = remote_addr.find(']');
    return std::string(remote_addr.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(remote_addr.substr(0, remote_addr.rfind(':')));
}

std::string ThrottleAddress(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));  // without a zone
  unsigned char bytes[16] = {};
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return text;
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::string(address);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    return inet_ntop(AF_INET, bytes + 12, out, sizeof out) ? std::string(out) : text;
  }
  std::memset(bytes + 8, 0, 8);
  if (!inet_ntop(AF_INET6, bytes, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

Duration LoginThrottle::WaitOf(const std::string& key, SteadyTime now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.locked_until <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(it->second.locked_until - now);
}

bool LoginThrottle::Live(const std::string& key, SteadyTime now) const {
  auto it = entries_.find(key);
  return it != entries_.end() && !Forgiven(it->second, now);
}

LoginThrottle::Admission LoginThrottle::Admit(std::string_view name, std::string_view address) {
  Keys k = KeysOf(name, address);
  std::lock_guard lock(mu_);
  SteadyTime now = clock_->SteadyNow();
  Admission a;
  a.ticket = ++tickets_;
  // The locks of the name and the address hold back only a pair that has
  // failed.
  if (Live(k.pair, now)) a.wait = std::max(WaitOf(k.name, now), WaitOf(k.address, now));
  if (a.wait > Duration::zero()) return a;
  std::size_t need = 0;
  for (const std::string* key : {&k.name, &k.address, &k.pair}) need += !entries_.contains(*key);
  if (need > 0 && !MakeRoom(now, need)) a.wait = FirstUnlock(now);
  return a;
}

bool LoginThrottle::MakeRoom(SteadyTime now, std::size_t need) {
  if (entries_.size() + need <= kThrottleEntries) return true;
  std::erase_if(entries_, [&](const auto& kv) { return Forgiven(kv.second, now); });
  auto locked = [&](const std::string& key) { return WaitOf(key, now) > Duration::zero(); };
  // A pair is part of the locks of its name and its address: it goes only
  // when neither holds.
  auto evictable = [&](const auto& kv) {
    const std::string& key = kv.first;
    if (kv.second.locked_until > now) return false;
    if (key[0] != 'p') return true;
    return !locked("n" + key.substr(1, kDigestSize)) && !locked("a" + key.substr(1 + kDigestSize));
  };
  // The quietest go first, down to nine tenths of the bound, so that a
  // flood pays one pass over the table per many failures, not per failure.
  std::vector<std::map<std::string, Entry, std::less<>>::iterator> candidates;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (evictable(*it)) candidates.push_back(it);
  }
  std::size_t target = std::min(entries_.size() + need - kThrottleEntries + kThrottleEntries / 10,
                                candidates.size());
  std::ranges::nth_element(candidates, candidates.begin() + static_cast<std::ptrdiff_t>(target), {},
                           [](const auto& it) { return it->second.last_failure; });
  for (std::size_t i = 0; i < target; ++i) entries_.erase(candidates[i]);
  return entries_.size() + need <= kThrottleEntries;
}

Duration LoginThrottle::FirstUnlock(SteadyTime now) const {
  SteadyTime first = SteadyTime::max();
  for (const auto& [key, e] : entries_) {
    if (e.locked_until > now) first = std::min(first, e.locked_until);
  }
  if (first == SteadyTime::max()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(first - now);
}

void LoginThrottle::Fail(const std::string& key, SteadyTime now, uint64_t ticket, bool count) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Admit made room; only attempts failing at once can pass the bound,
    // each by the few entries of one attempt.
    (void)MakeRoom(now, 1);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (Forgiven(e, now)) e = Entry{};
  e.last_failure = now;
  if (!count) return;
  // Admitted before the current lock was set: in flight, already counted
  // toward that lock.
  if (e.lockouts > 0 && ticket < e.locked_ticket) return;
  while (!e.failures.empty() && now - e.failures.front() >= kThrottleWindow) e.failures.pop_front();
  e.failures.push_back(now);
  if (e.lockouts == 0 && e.failures.size() < kThrottleFailures) return;
  Duration lock = kFirstLockout;
  for (int i = 0; i < e.lockouts && lock < kMaxLockout; ++i) lock *= 2;
  lock = std::min(lock, kMaxLockout);
  e.locked_until = now + lock;
  e.locked_ticket = ++tickets_;
  ++e.lockouts;
  e.failures.clear();
}

void LoginThrottle::Failed(std::string_view name, std::string_view address, uint64_t ticket) {
  Keys k = KeysOf(name, address);
  std::lock_guard lock(mu_);
  SteadyTime now = clock_->SteadyNow();
  Fail(k.name, now, ticket, true);
  Fail(k.address, now, ticket, true);
  // The pair only marks that this address has failed for this name.
  Fail(k.pair, now, ticket, false);
}

void LoginThrottle::Succeeded(std::string_view name, std::string_view address) {
  Keys k = KeysOf(name, address);
  std::lock_guard lock(mu_);
  for (const std::string* key : {&k.name, &k.address, &k.pair}) entries_.erase(*key);
}

std::size_t LoginThrottle::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qv::remote::users
