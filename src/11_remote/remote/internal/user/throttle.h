// The back-off of password guessing.
//
// After kThrottleFailures failed logins within kThrottleWindow for one user
// name, or from one client address, further attempts for that name or from
// that address are refused for kFirstLockout; every failure after a lockout
// locks again for twice as long as the one before, up to kMaxLockout. A
// successful login forgets the name and the address; so does a quiet
// kMaxLockout without failures after the last lockout ended. Attempts refused during a lockout are
// not checked and do not count.
//
// At most kThrottleEntries names and addresses are tracked; past that the
// quietest one is forgotten first.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_USER_THROTTLE_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_USER_THROTTLE_H_

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/time.h"

namespace qv::remote::users {

inline constexpr std::size_t kThrottleFailures = 5;
inline constexpr Duration kThrottleWindow = kMinute;
inline constexpr Duration kFirstLockout = kMinute;
inline constexpr Duration kMaxLockout = 15 * kMinute;
inline constexpr std::size_t kThrottleEntries = 10000;

class LoginThrottle {
 public:
  // clock: the real clock when null.
  explicit LoginThrottle(Clock* clock = nullptr) : clock_(ClockOr(clock)) {}

  // How long name and address must wait before the next attempt; zero when
  // they may try now.
  Duration Wait(std::string_view name, std::string_view address);
  void Failed(std::string_view name, std::string_view address);
  void Succeeded(std::string_view name, std::string_view address);

 public:
  struct Entry {
    std::deque<SteadyTime> failures;  // within the window
    SteadyTime locked_until{};
    SteadyTime last_failure{};
    int lockouts = 0;
  };

 private:
  void Fail(const std::string& key, SteadyTime now);
  Duration WaitOf(const std::string& key, SteadyTime now);
  void Prune(SteadyTime now);

  Clock* clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The address of "host:port" or "[v6]:port" without the port.
std::string ClientAddress(std::string_view remote_addr);

}  // namespace qv::remote::users

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_USER_THROTTLE_H_
