/*
 * Sends HTTP requests through libcurl, with optional retries and a time limit on top. Client::Do
 * puts the limit on the request's context, RetryTransport repeats failed tries as the context's
 * policy allows, and CurlTransport makes one blocking transfer per try. The libcurl callbacks fill
 * a Transfer on the caller's stack and poll its context for cancellation. Transfers share
 * connections through State, whose mutexes libcurl locks by callback, and each borrows an easy
 * handle from its pool.
 */
#include "05_http/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "05_http/httpclient/backoff.h"

namespace qv::httpclient {

namespace {

// libcurl's global set-up has to come before its other calls, and call_once keeps transports built
// on several threads from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks work on. RoundTrip keeps it on its stack, which suffices because
// curl_easy_perform returns only when the transfer is over.
struct Transfer {
  const Context* ctx;
  Response res;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->res.body.append(data, size * n);
  // Any other count would tell libcurl to abort the transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 100 reply): start over.
    t->res.header.clear();
    return size * n;
  }
  // The split is at the first colon, so a value such as "10:30" stays whole. The blank line that
  // ends the headers has no colon and adds nothing.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->res.header.Add(stringutil::TrimASCIISpace(line.substr(0, colon)),
                      stringutil::TrimASCIISpace(line.substr(colon + 1)));
  }
  return size * n;
}

// A failure with ErrNotSent as its cause and the transport's own text.
class NotSentError final : public ErrorRecord {
 public:
  explicit NotSentError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return ErrNotSent; }

 private:
  std::string text_;
};

// Failures of making the connection. A reused connection found dead makes
// libcurl send again on a new one, so these prove nothing was sent only
// when no request byte was counted.
bool FailedToConnect(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
         rc == CURLE_COULDNT_RESOLVE_PROXY;
}

// libcurl calls this repeatedly during a transfer, about once a second when no data flows, and a
// nonzero result aborts it. RoundTrip then reports the context's own error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The methods that change nothing at the server, which may therefore go out
// twice.
bool Repeatable(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Rounding up keeps a short duration such as 300 ms from becoming 0, which would switch the stall
// check off.
template <class D>
long WholeSecondsUp(D d) {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

const Error ErrNotSent = NewError("request not sent");
// Covers each libcurl time-out that is not the context's deadline, so a connection that takes too
// long to open is reported this way too.
const Error ErrStalled = NewError("the connection stalled");

ReplyStatusError::ReplyStatusError(int code) : code_(code), text_(errutil::LowerStatusText(code)) {
  if (text_.empty()) text_ = "status code " + std::to_string(code);
}

// Reads either a number of seconds ("120" is two minutes) or an HTTP date, which is turned into
// the wait from now. Empty or unreadable values give nullopt, and a date already past gives zero.
std::optional<Duration> ParseRetryAfter(std::string_view value, const Time& now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), stringutil::IsASCIIDigit)) {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // More seconds than a duration holds is as good as for ever.
    if (ec == std::errc::result_out_of_range) return Duration::max();
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    // Dividing the limit avoids a multiplication that could overflow.
    if (seconds > Duration::max().count() / kSecond.count()) return Duration::max();
    return seconds * kSecond;
  }
  // Every HTTP date form starts with the day's name.
  if (!stringutil::IsASCIIAlpha(value.front())) return std::nullopt;
  // curl_getdate needs a terminated string, which a view does not promise.
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const Duration wait = Time::FromUnix(static_cast<int64_t>(at)).Sub(now);
  return wait < Duration::zero() ? Duration::zero() : wait;
}

// The share handle lets every transfer reuse the connections, DNS answers
// and TLS sessions of the others; easy handles are pooled to keep their
// set-up cost off the request path.
struct CurlTransport::State {
  CURLSH* share = nullptr;
  // The share handle's locks, one per kind of shared data; libcurl takes them.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Guards pool.
  std::mutex pool_mu;
  std::vector<CURL*> pool;

  // The access mode is ignored: readers take the mutex exclusively too, which is stricter than
  // libcurl asks for and lets Unlock work without knowing the mode.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[data].unlock();
  }

  // Returns a handle with default options, or null when libcurl cannot make one. The reset removes
  // the options and pointers left by the previous transfer.
  CURL* Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  // Takes the handle back; the caller must not touch it afterwards. At most 32 idle handles are
  // kept, and further ones are freed.
  void Give(CURL* h) {
    std::lock_guard lock(pool_mu);
    if (pool.size() < 32) {
      pool.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

CurlTransport::CurlTransport(CurlOptions opts) : opts_(opts), state_(std::make_unique<State>()) {
  GlobalInit();
  State* s = state_.get();
  s->share = curl_share_init();
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, &State::Lock);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, &State::Unlock);
  // The callbacks get the State's address, which stays fixed because the State is held on the
  // heap.
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlTransport::~CurlTransport() {
  // Easy handles go first: a share cannot be cleaned up while handles are still attached to it. No
  // transfer may be running by then.
  for (CURL* h : state_->pool) curl_easy_cleanup(h);
  curl_share_cleanup(state_->share);
}

// Makes one try. A reply with any status counts as success here, 500 included; only a transfer
// that fails gives an error. A context that has already ended returns before a handle is taken.
Result<Response> CurlTransport::RoundTrip(const Request& req) {
  const Context& ctx = req.ctx;
  std::string where = req.method + " " + URLOrigin(req.url);
  if (Error err = ctx.Err()) return Fail(WrapError(err, where));

  CURL* h = state_->Take();
  if (!h) return Fail(Errorf("{}: cannot make a transfer", where));
  Transfer t{&ctx, {}};
  // Starts empty, so that an empty buffer after a failure means libcurl left no detail and its
  // general text is used.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_SHARE, state_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as an ordinary reply.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, since those would affect the whole
  // multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Without this libcurl would never call OnProgress, and cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const std::optional<SteadyTime> deadline = ctx.Deadline();
  if (deadline) {
    // Rounded up, so that curl's time-out never comes before the deadline:
    // one that comes earlier is the stall or connect bound.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // At least 1, because libcurl takes 0 as no limit; a deadline that has just passed therefore
    // gives 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<int64_t>(
          1, std::chrono::ceil<std::chrono::milliseconds>(opts_.connect_timeout).count())));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, std::max(1L, WholeSecondsUp(opts_.max_idle)));
  if (req.stall_timeout > Duration::zero()) {
    // Together these end a transfer that stays below one byte per second for the given time, and
    // libcurl reports it as a time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, WholeSecondsUp(req.stall_timeout));
  }
  // On a reused connection found dead, libcurl may send the request again, so a POST could arrive
  // twice. A new connection avoids that, and it is closed after use.
  if (!Repeatable(req.method)) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // POST, PUT and PATCH come here even with an empty body, so that a length of 0 is sent. The
  // explicit size lets bodies contain zero bytes. POSTFIELDS keeps only a pointer, so req.body
  // must stay unchanged until the transfer ends, and it also switches the method to POST, so other
  // names are set again.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_type = false;
  for (const auto& [name, value] : req.header.fields()) {
    if (stringutil::EqualFoldASCII(name, "Content-Type")) has_type = true;
    // libcurl reads "Name:" as an order to leave the header out; "Name;" sends it with an empty
    // value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // The whole body goes at once; no interim round trip for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  // With a body libcurl would add a form content type of its own; the bare name suppresses it.
  if (!has_type && !req.body.empty()) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long sent = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
  // The list is detached before it is freed, so the pooled handle keeps no pointer to it. Status
  // and size are read before Give, after which another thread may reset the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  state_->Give(h);

  if (rc != CURLE_OK) {
    // The context's error comes first, so a cancelled request is reported as cancelled and not as
    // a transfer aborted by a callback.
    if (Error err = ctx.Err()) return Fail(WrapError(err, where));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The context's timer may lag behind curl's, so the clock tells.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return Fail(WrapError(ErrDeadlineExceeded, where));
      }
      return Fail(WrapError(ErrStalled, where));
    }
    std::string detail = errbuf[0] ? std::string(stringutil::TrimASCIISpace(errbuf))
                                   : std::string(curl_easy_strerror(rc));
    if (FailedToConnect(rc) && sent == 0) {
      return Fail(Error(std::make_shared<NotSentError>(where + ": " + detail)));
    }
    return Fail(Errorf("{}: {}", where, detail));
  }
  t.res.status = static_cast<int>(status);
  return std::move(t.res);
}

// Retries failed transfers and replies of 500 or above, whatever the method. Once the tries are
// used up, such a reply is returned as a ReplyStatusError and its body is dropped; lower statuses
// go back at once as replies. A context without a policy gets exactly one try.
Result<Response> RetryTransport::RoundTrip(const Request& req) {
  std::shared_ptr<BackOff> policy = RetryFromContext(req.ctx);
  StopBackOff none;
  BackOff* b = policy ? policy.get() : &none;
  // The policy lives in the context and may have served an earlier request, so its count and
  // elapsed time start afresh.
  b->Reset();
  for (;;) {
    Error failed;
    Result<Response> res = orig_->RoundTrip(req);
    if (!res) {
      failed = res.error();
    } else if (res->status >= 500) {
      failed = Error(std::make_shared<ReplyStatusError>(res->status));
    } else {
      return res;
    }
    // An ended context stops the loop without asking the policy for a delay.
    std::optional<Duration> delay = req.ctx.Done() ? std::nullopt : b->Next();
    if (!delay) {
      if (Error err = req.ctx.Err()) return Fail(err);
      return Fail(failed);
    }
    // The sleep ends early when the context does, and then the context's error is returned in
    // place of the last failure.
    if (!req.ctx.SleepFor(*delay)) return Fail(req.ctx.Err());
  }
}

Result<Response> Client::Do(Request req) const {
  // Declared outside the if so that the limited context lasts until RoundTrip returns. The limit
  // covers all tries and the waits between them; a timeout of zero or less adds none.
  ScopedContext limited;
  if (timeout_ > Duration::zero()) {
    limited = WithTimeout(req.ctx, timeout_);
    req.ctx = limited.ctx();
  }
  return transport_->RoundTrip(req);
}

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  Request req;
  req.url = std::move(url);
  req.ctx = ctx;
  return Do(std::move(req));
}

Result<Response> Client::Post(const Context& ctx, std::string url, std::string_view content_type,
                              std::string body) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.ctx = ctx;
  req.body = std::move(body);
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);
  return Do(std::move(req));
}

// The retry layer wraps the libcurl one, so each try is a full transfer. Retries still need a
// policy placed in the context by WithRetryContext.
std::shared_ptr<Client> New(Duration timeout) {
  return std::make_shared<Client>(
      timeout, std::make_shared<RetryTransport>(std::make_shared<CurlTransport>()));
}

}  // namespace qv::httpclient
