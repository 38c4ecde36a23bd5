/*
 * Plays a Bot API over a local HTTP server, so that client tests can script replies, push updates
 * and read back what was sent. Handlers enter through Serve, which counts them while Handle
 * records the request and picks the reply; getUpdates goes on to Poll. Test threads and handlers
 * share their state under one mutex and one condition variable, so each waiter tests its own
 * predicate. Teardown marks the fake as closing, wakes the polls, closes the server and then waits
 * for the handler count to reach zero.
 */
#include "05_http/telegram/telegramtest/fake_bot_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "09_beast/webserver/server.h"

namespace qv::telegramtest {

using nlohmann::json;

FakeBotAPI::FakeBotAPI(FakeBotAPIOptions opts) : opts_(std::move(opts)) {
  webserver::ServerOptions server_opts;
  server_opts.host = "127.0.0.1";
  server_ = std::make_unique<webserver::Server>(
      server_opts, [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Serve(w, r); });
  EXPECT_FALSE(server_->Listen());
}

FakeBotAPI::~FakeBotAPI() {
  {
    std::lock_guard lock(mu_);
    // Set before the wake-up, so that a parked poll finds its predicate true and answers instead
    // of sleeping out its timeout.
    closing_ = true;
  }
  cv_.notify_all();
  server_->Close();
  // Handlers run on the worker pool: wait until none uses this object.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return handlers_ == 0; });
}

std::string FakeBotAPI::Base() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port());
}

void FakeBotAPI::ScriptPoll(int status, std::string body) {
  std::lock_guard lock(mu_);
  poll_script_.push_back({status, std::move(body)});
}

int64_t FakeBotAPI::PushMessage(json message) {
  std::lock_guard lock(mu_);
  const int64_t id = next_update_id_++;
  updates_.push_back({{"update_id", id}, {"message", std::move(message)}});
  cv_.notify_all();
  return id;
}

int64_t FakeBotAPI::PushText(const std::string& username, int64_t chat, const std::string& text) {
  return PushMessage({{"message_id", 1},
                      {"from", {{"id", 7}, {"is_bot", false}, {"username", username}}},
                      {"chat", {{"id", chat}, {"type", "group"}}},
                      {"text", text}});
}

void FakeBotAPI::WaitForOffsetPast(int64_t id) {
  std::unique_lock lock(mu_);
  // The next offset is the acknowledgement: for id 500 this waits until some poll has asked for
  // 501 or more.
  cv_.wait(lock, [&] { return max_offset_ > id; });
}

void FakeBotAPI::Deliver(const std::string& username, int64_t chat, const std::string& text) {
  WaitForOffsetPast(PushText(username, chat, text));
}

std::vector<FakeBotAPI::Seen> FakeBotAPI::Requests(const std::string& method) {
  std::lock_guard lock(mu_);
  std::vector<Seen> out;
  for (const auto& [m, seen] : requests_) {
    if (m == method) out.push_back(seen);
  }
  return out;
}

std::vector<std::pair<int64_t, std::string>> FakeBotAPI::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

void FakeBotAPI::Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  {
    std::lock_guard lock(mu_);
    ++handlers_;
  }
  const Reply reply = Handle(r);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  w.Write(reply.body);
  std::lock_guard lock(mu_);
  // Notifying under the lock keeps the destructor from ending its wait, and destroying the
  // condition variable, while it is still in use here.
  if (--handlers_ == 0) cv_.notify_all();
}

FakeBotAPI::Reply FakeBotAPI::Handle(const httpserver::Request& r) {
  std::unique_lock lock(mu_);
  const std::string method = r.path.substr(r.path.rfind('/') + 1);
  const json body = json::parse(r.body, nullptr, false);
  // Recorded ahead of the token check, so that refused requests are listed too.
  requests_.push_back({method, {std::string(r.header.Get("Content-Type")), body}});
  if (!opts_.token.empty() &&
      (r.method != "POST" || r.path != "/bot" + opts_.token + "/" + method)) {
    if (opts_.refusal_quotes_path) {
      return {
          401,
          json{{"ok", false}, {"error_code", 401}, {"description", "no bot at " + r.path}}.dump()};
    }
    return {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
  }
  if (method == "getMe") {
    return {200, R"({"ok":true,"result":{"id":1,"is_bot":true,"username":"qv_bot"}})"};
  }
  if (method == "getChat" || method == "sendMessage") {
    const int64_t chat = body.is_object() ? body.value("chat_id", int64_t{0}) : 0;
    if (opts_.has_chat && !opts_.has_chat(chat)) {
      return {400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
    }
    if (method == "getChat") return {200, json{{"ok", true}, {"result", {{"id", chat}}}}.dump()};
    sent_.emplace_back(chat, body.value("text", std::string()));
    return {200, json{{"ok", true}, {"result", {{"message_id", sent_.size()}}}}.dump()};
  }
  if (method == "getUpdates") return Poll(r, body, lock);
  return {404, R"({"ok":false,"error_code":404,"description":"Not Found"})"};
}

// Takes the caller's lock because the wait must give up the mutex; otherwise no push could get in
// to end the poll.
FakeBotAPI::Reply FakeBotAPI::Poll(const httpserver::Request& r, const json& body,
                                   std::unique_lock<std::mutex>& lock) {
  const bool is_object = body.is_object();
  const int64_t offset = is_object ? body.value("offset", int64_t{0}) : 0;
  // The maximum keeps a later poll with a smaller or absent offset from undoing an
  // acknowledgement. It is taken before the scripted replies, so even a poll answered with a
  // scripted failure releases WaitForOffsetPast.
  max_offset_ = std::max(max_offset_, offset);
  cv_.notify_all();
  if (!poll_script_.empty()) {
    Reply scripted = poll_script_.front();
    poll_script_.pop_front();
    return scripted;
  }
  // Updates stay stored for good; the offset alone decides what a poll sees. With 500 and 501
  // stored, offset 501 yields just the second and offset 0 yields both.
  auto pending = [&] {
    json result = json::array();
    for (const auto& u : updates_) {
      if (u["update_id"].get<int64_t>() >= offset) result.push_back(u);
    }
    return result;
  };
  Duration wait = std::chrono::seconds(is_object ? body.value("timeout", 0) : 0);
  if (opts_.max_poll_wait) wait = std::min(wait, *opts_.max_poll_wait);
  // A long poll: until an update comes, the client goes or the time is up.
  r.ctx.WaitUntil(lock, cv_, std::chrono::steady_clock::now() + wait,
                  [&] { return closing_ || !pending().empty(); });
  // Evaluated afresh after the wait: a poll that ran out of time with nothing pending gets an
  // empty list, not an error.
  return {200, json{{"ok", true}, {"result", pending()}}.dump()};
}

}  // namespace qv::telegramtest
