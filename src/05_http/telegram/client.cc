/*
 * Runs one bot: a background task polls for updates and feeds their messages to a collector, from
 * which callers extract matches by matcher id. NewClient checks the token before it starts that
 * task, and Poll repeats PollOnce until its context ends. The poll offset and back-off live on the
 * task's own stack, so the collector is where the task and the callers meet. Shutdown must end the
 * task before the collector is cleared or destroyed.
 */
#include "05_http/telegram/client.h"

#include <algorithm>
#include <utility>

#include "03_log/logutil/logutil.h"
#include "03_log/logutil/recover.h"

namespace qv::telegram {
namespace {

// A poll may take this much longer than its own time-out before we give up
// on the connection.
constexpr Duration kPollGrace = 10 * kSecond;

// Decides whether a message concerns one matcher and makes its record.
class MessageFilter final : public txtmatch::Matcher<IncomingMessage, Match> {
 public:
  MessageFilter(std::vector<std::string> usernames, std::vector<int64_t> chatrooms)
      : usernames_(std::move(usernames)), chatrooms_(std::move(chatrooms)) {}

  std::optional<telegram::Match> Match(const IncomingMessage& m) const override {
    if (!chatrooms_.empty() &&
        std::find(chatrooms_.begin(), chatrooms_.end(), m.chat_id) == chatrooms_.end()) {
      return std::nullopt;
    }
    // A sender without a user name cannot be named, not even by "".
    if (!usernames_.empty() &&
        (m.username.empty() ||
         std::find(usernames_.begin(), usernames_.end(), m.username) == usernames_.end())) {
      return std::nullopt;
    }
    // The type is qualified because the method Match hides it here. The pattern is left empty,
    // since this filter does not know which one matched.
    return telegram::Match{
        .pattern = "", .message = m.text, .username = m.username, .chatroom = m.chat_id};
  }

 private:
  std::vector<std::string> usernames_;
  std::vector<int64_t> chatrooms_;
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const Context& ctx,
                                          std::shared_ptr<httpclient::Client> http,
                                          std::string token, ClientOptions options) {
  // The address is copied, not moved, because options is still needed whole for the client.
  auto api = BotAPI::New(std::move(http), options.api_base, std::move(token));
  if (!api) return Fail(api.error());
  if (Error err = api->GetMe(ctx)) return Fail(err);
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<Client> c(new Client(std::move(*api), std::move(options)));
  // The task holds a raw pointer on purpose: a shared one would keep the client alive while it
  // polls, and the destructor that stops the poll would never run.
  c->supervisor_.Go([raw = c.get()](const Context& task_ctx) { raw->Poll(task_ctx); });
  return c;
}

Client::Client(BotAPI api, ClientOptions options)
    : api_(std::move(api)),
      options_(std::move(options)),
      log_(logutil::Component("telegram", options_.logger)) {}

// The poll task uses the client: it must have ended before the client goes.
Client::~Client() { supervisor_.CloseAndWait(); }

Error Client::Close() {
  // The poll ends first, so it cannot add a message after the reset.
  supervisor_.CloseAndWait();
  collector_.Reset();
  return Error();
}

Error Client::CreateMatcher(const std::string& id, const std::vector<std::string>& usernames,
                            const std::vector<int64_t>& chatrooms,
                            const std::vector<std::string>& patterns) {
  // The filter is fixed here; UpdateMatcher later replaces the patterns alone.
  return collector_.CreateMatcher(id, {{kMessageGroup, patterns}},
                                  std::make_unique<MessageFilter>(usernames, chatrooms));
}

std::vector<Match> Client::Extract(const std::string& id) { return collector_.Extract(id, true); }

Error Client::SendMessage(const Context& ctx, int64_t chat_id, std::string_view text) {
  // An unknown chat fails at this lookup and nothing is sent.
  if (Error err = api_.GetChat(ctx, chat_id)) return err;
  return api_.SendMessage(ctx, chat_id, text);
}

Error Client::UpdateMatcher(const std::string& id, const std::vector<std::string>& patterns) {
  return collector_.UpdateMatcher(id, {{kMessageGroup, patterns}});
}

void Client::RemoveMatcher(const std::string& id) { collector_.RemoveMatcher(id); }

namespace {

Duration NextDelay(httpclient::BackOff& backoff, Duration fallback) {
  std::optional<Duration> d = backoff.Next();
  return d ? *d : fallback;
}

}  // namespace

void Client::Poll(const Context& ctx) {
  static const logutil::RecoveryPlan plan("cannot receive telegram updates");
  httpclient::ExponentialBackOff backoff(options_.retry);
  int64_t offset = 0;  // acknowledges every update before it
  while (!ctx.Done()) {
    Duration wait{0};
    // A fault ends this round only: the bot keeps receiving after it.
    if (!logutil::Recover(plan, log_, [&] { wait = PollOnce(ctx, offset, backoff); })) {
      wait = NextDelay(backoff, options_.retry.max_interval);
    }
    // A sleep cut short by the end of ctx ends the task at once.
    if (wait.count() > 0 && !ctx.SleepFor(wait)) return;
  }
}

Duration Client::PollOnce(const Context& ctx, int64_t& offset, httpclient::BackOff& backoff) {
  // With the default of 5 s the request may take 15 s in all.
  auto [poll_ctx, cancel] = WithTimeout(ctx, options_.poll_timeout + kPollGrace);
  auto updates = api_.GetUpdates(poll_ctx, offset, options_.poll_timeout);
  cancel();
  if (!updates) {
    if (ctx.Done()) return Duration::zero();  // closing: not a failure
    Duration wait = NextDelay(backoff, options_.retry.max_interval);
    if (const auto* refusal = updates.error().As<BotAPIError>()) {
      // The longer wait wins: a back-off of 2 s and a retry_after of 30 s give 30 s.
      wait = std::max(wait, refusal->retry_after());
    }
    log_.Error(updates.error(), "cannot receive updates", {{"retry_in", wait}});
    return wait;
  }
  backoff.Reset();
  for (const Update& u : *updates) {
    // The maximum copes with ids out of order: 7, 9, 8 leave 10. Moving on before ProcessData
    // means that a message whose processing faults is not fetched again, while later ones of the
    // batch are.
    offset = std::max(offset, u.id + 1);
    if (u.message) collector_.ProcessData(*u.message);
  }
  return Duration::zero();
}

}  // namespace qv::telegram
