/*
 * Ties a browser cookie to a stored login session. Create draws a random value, stores the session
 * under that value's hash and returns the value itself only inside the Set-Cookie text. Load goes
 * the other way: it hashes the presented cookie, looks the hash up and then compares the browser.
 * Both directions must go through StoredID, since a change to it on one side would orphan the
 * sessions already stored.
 */
#include "11_remote/remote/internal/user/session_manager.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "01_vocab/base/ids.h"
#include "11_remote/remote/internal/user/user_agent.h"

namespace qv::remote::users {

std::string HTTPDate(const Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime c = t.UTC().Civil();
  // Weekdays index from 0 for Sunday, while months count from 1 and need the shift: month 1 reads
  // kMonths[0], "Jan".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::string SessionManager::StoredID(std::string_view cookie_value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(cookie_value.data(), cookie_value.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so byte 0xa7 becomes "a7"; the 32-byte digest gives 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string SessionManager::NewCookieValue() { return RandomAlphanumeric(kSessionIDLength); }

std::shared_ptr<const sessionstore::LoginSession> SessionManager::Load(
    const httpserver::Request& r) {
  auto cookie = r.Cookie(kCookieName);
  // ExpiredCookie sends an empty value, so an empty cookie counts as logged out and costs no store
  // lookup.
  if (!cookie || cookie->empty()) return nullptr;
  auto found = store_.FetchByID(r.ctx, StoredID(*cookie));
  if (!found || !found->has_value()) return nullptr;
  const sessionstore::LoginSession& s = **found;
  sessionstore::UserAgent agent = ParseUserAgent(r.header.Get("User-Agent"));
  if (!s.agent.os.empty() && s.agent.os != agent.os) return nullptr;
  if (!s.agent.browser.empty() && s.agent.browser != agent.browser) return nullptr;
  return std::make_shared<const sessionstore::LoginSession>(std::move(**found));
}

Result<SessionManager::Created> SessionManager::Create(const Context& ctx,
                                                       const sessionstore::LoginSession& tmpl,
                                                       std::optional<Duration> lifetime) {
  Created out;
  std::string value = NewCookieValue();
  // The template supplies the remaining fields, such as the agent that Load compares; its id and
  // both times are overwritten below.
  out.session = tmpl;
  out.session.id = StoredID(value);
  // Login sessions carry the machine's local time.
  out.session.created_at = Now().Local();
  out.session.expires_at = out.session.created_at.Add(lifetime.value_or(kBrowserSessionTTL));
  if (Error err = store_.Create(ctx, out.session)) return Fail(err);
  // Without a lifetime the stored session still ends after kBrowserSessionTTL, but the cookie
  // names no date.
  std::optional<Time> expires;
  if (lifetime) expires = out.session.expires_at;
  out.cookie = CookieText(value, expires);
  return out;
}

std::string SessionManager::ExpiredCookie() const { return CookieText("", Time::FromUnix(1)); }

std::string SessionManager::CookieText(std::string_view value,
                                       const std::optional<Time>& expires) const {
  std::string c = fmt::format("{}={}; Path=/", kCookieName, value);
  if (expires) c += "; Expires=" + HTTPDate(*expires);
  c += "; HttpOnly";
  if (secure_) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

}  // namespace qv::remote::users
