// The back-off of password guessing.
//
// Failures are counted per client address (an IPv6 address by its /64, the
// block one host is usually given) and per user name. After
// kThrottleFailures failures within kThrottleWindow an address or a name is
// locked for kFirstLockout; every failure after a lockout locks again for
// twice as long as the one before, up to kMaxLockout. A lock holds back only
// the (name, address) pairs that have failed: an address that never failed
// for a name may still try it, so that an attacker cannot lock the owner out
// by guessing from elsewhere, nor every user of a shared address (loopback,
// a proxy) by guessing other names there. Guessing stays throttled: each
// further pair gets one failure before the locks apply to it.
//
// An attempt is admitted (Admit) before its password is checked; failures
// of attempts admitted before a lock was set were in flight when it was set
// and count toward that lock only, so parallel guesses do not stack
// lockouts. Attempts refused during a lockout are not checked and do not
// count. A successful login forgets the name, the address and their pair;
// so does a quiet kMaxLockout without failures after the last lockout ended.
//
// Names are kept as their SHA-256 digest, so that neither the memory nor
// anything logged from the table grows with what a client sends. At most
// kThrottleEntries entries are tracked; past that the quietest unlocked one
// is forgotten first. A lock is never forgotten before it ends: when every
// entry is locked, attempts that would need a new entry wait for the first
// lock to end.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_USER_THROTTLE_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_USER_THROTTLE_H_

#include <cstddef>
#include <cstdint>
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
  // What Admit decides: wait is how long name and address must wait before
  // the next attempt (zero when they may try now); ticket marks the attempt
  // for Failed.
  struct Admission {
    Duration wait{};
    uint64_t ticket = 0;
  };

  // clock: the real clock when null.
  explicit LoginThrottle(Clock* clock = nullptr) : clock_(ClockOr(clock)) {}

  Admission Admit(std::string_view name, std::string_view address);
  // The wait of Admit, for callers that do not check a password.
  Duration Wait(std::string_view name, std::string_view address) {
    return Admit(name, address).wait;
  }
  // ticket: that of the attempt's admission; without one the failure counts
  // as if admitted now.
  void Failed(std::string_view name, std::string_view address, uint64_t ticket = UINT64_MAX);
  void Succeeded(std::string_view name, std::string_view address);

  // How many entries are tracked (for tests of the bound).
  std::size_t Size();

 public:
  struct Entry {
    std::deque<SteadyTime> failures;  // within the window
    SteadyTime locked_until{};
    SteadyTime last_failure{};
    uint64_t locked_ticket = 0;  // the ticket counter when the last lock was set
    int lockouts = 0;
  };

 private:
  void Fail(const std::string& key, SteadyTime now, uint64_t ticket, bool count);
  Duration WaitOf(const std::string& key, SteadyTime now) const;
  bool Live(const std::string& key, SteadyTime now) const;
  // Makes room for need new entries; false when only live locks are left.
  bool MakeRoom(SteadyTime now, std::size_t need);
  Duration FirstUnlock(SteadyTime now) const;

  Clock* clock_;
  std::mutex mu_;
  uint64_t tickets_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The address of "host:port" or "[v6]:port" without the port.
std::string ClientAddress(std::string_view remote_addr);

// The address as throttling counts it: an IPv4 address (an IPv4-mapped
// IPv6 one too) as it is, an IPv6 address as its /64 ("2001:db8:1:2::/64"),
// anything else as given.
std::string ThrottleAddress(std::string_view address);

}  // namespace qv::remote::users

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_USER_THROTTLE_H_
