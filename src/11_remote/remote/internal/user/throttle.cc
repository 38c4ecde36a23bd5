#include "11_remote/remote/internal/user/throttle.h"

#include <algorithm>

namespace qv::remote::users {

namespace {
// A quiet spell as long as the longest lockout, after the last failure and
// the end of the last lockout, forgives.
bool Forgiven(const LoginThrottle::Entry& e, SteadyTime now) {
  return now - std::max(e.last_failure, e.locked_until) >= kMaxLockout;
}
std::string NameKey(std::string_view name) { return "name " + std::string(name); }
std::string AddressKey(std::string_view address) { return "address " + std::string(address); }
}  // namespace

std::string ClientAddress(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    std::size_t close = remote_addr.find(']');
    return std::string(remote_addr.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(remote_addr.substr(0, remote_addr.rfind(':')));
}

Duration LoginThrottle::WaitOf(const std::string& key, SteadyTime now) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.locked_until <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(it->second.locked_until - now);
}

Duration LoginThrottle::Wait(std::string_view name, std::string_view address) {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_->SteadyNow();
  return std::max(WaitOf(NameKey(name), now), WaitOf(AddressKey(address), now));
}

void LoginThrottle::Prune(SteadyTime now) {
  std::erase_if(entries_, [&](const auto& kv) { return Forgiven(kv.second, now); });
  if (entries_.size() < kThrottleEntries) return;
  auto quietest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
  entries_.erase(quietest);
}

void LoginThrottle::Fail(const std::string& key, SteadyTime now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kThrottleEntries) Prune(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (Forgiven(e, now)) e = Entry{};
  e.last_failure = now;
  while (!e.failures.empty() && now - e.failures.front() >= kThrottleWindow) e.failures.pop_front();
  e.failures.push_back(now);
  if (e.lockouts == 0 && e.failures.size() < kThrottleFailures) return;
  Duration lock = kFirstLockout;
  for (int i = 0; i < e.lockouts && lock < kMaxLockout; ++i) lock *= 2;
  lock = std::min(lock, kMaxLockout);
  e.locked_until = now + lock;
  ++e.lockouts;
  e.failures.clear();
}

void LoginThrottle::Failed(std::string_view name, std::string_view address) {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_->SteadyNow();
  Fail(NameKey(name), now);
  Fail(AddressKey(address), now);
}

void LoginThrottle::Succeeded(std::string_view name, std::string_view address) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(NameKey(name)); it != entries_.end()) entries_.erase(it);
  if (auto it = entries_.find(AddressKey(address)); it != entries_.end()) entries_.erase(it);
}

}  // namespace qv::remote::users
