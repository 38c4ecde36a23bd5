/*
 * Turns each bot operation into one JSON POST and its reply into a value or an error. The request
 * methods build a body and hand it to Call, which puts the token in the URL and sorts replies into
 * a result, a refusal or an unexpected reply. Transport errors pass through RedactToken and the
 * API's own descriptions through Replace, so the token is cut from both. GetUpdates then reads its
 * result leniently, field by field, through Member.
 */
#include "05_http/telegram/bot_api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "02_util/jsonutil/parse.h"

namespace qv::telegram {

const Error ErrInvalidToken = NewError("telegram: invalid bot token");

namespace {

using nlohmann::json;

constexpr std::string_view kRedacted = "<redacted>";

// Tokens are "<bot id>:<secret>" of letters, digits, "_" and "-"; anything
// else could change the request's path or query.
bool IsTokenText(std::string_view token) {
  if (token.empty()) return false;
  // Explicit ranges do not depend on the locale, as isalnum would. Only characters are checked,
  // not the shape: "abc" passes here.
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The argument what must not be empty, or find would match at each step and the text would grow
// without end. RedactToken tests for that, and New has refused an empty token_. The search resumes
// after the inserted text, which is therefore not searched again.
std::string Replace(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

// Holds a finished text and, as cause, only what RedactToken picked. The original chain is dropped
// because its records may still quote the token.
class RedactedError final : public ErrorRecord {
 public:
  RedactedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// Walks the causes and, by recursion, the members of aggregated records, since the token may sit
// in a record whose text the outer one does not repeat.
bool Quotes(const Error& err, std::string_view token) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.Text().find(token) != std::string::npos) return true;
    for (const Error& member : e.get()->Members()) {
      if (Quotes(member, token)) return true;
    }
  }
  return false;
}

// A missing key, a value of another type and a j that is no object all give nullopt, so a
// malformed reply can be read without json's type exceptions.
template <class T>
std::optional<T> Member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (it->is_number_integer()) return it->get<T>();
  }
  return std::nullopt;
}

}  // namespace

std::string BotAPIError::Text() const {
  return fmt::format("telegram: {}: {} ({})", method_, description_, code_);
}

Error RedactToken(const Error& err, std::string_view token) {
  if (!err || token.empty() || !Quotes(err, token)) return err;
  Error cause;
  // Cancellation is tested first, so it wins when the chain holds both.
  if (err.Is(ErrCanceled)) {
    cause = ErrCanceled;
  } else if (err.Is(ErrDeadlineExceeded)) {
    cause = ErrDeadlineExceeded;
  }
  return Error(std::make_shared<RedactedError>(Replace(err.Text(), token, kRedacted), cause));
}

Result<BotAPI> BotAPI::New(std::shared_ptr<httpclient::Client> http, std::string base,
                           std::string token) {
  if (!IsTokenText(token)) return Fail(ErrInvalidToken);
  if (http == nullptr) return Fail(NewError("telegram: no HTTP client"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return BotAPI(std::move(http), std::move(base), std::move(token));
}

struct BotAPI::Reply {
  json result;
};

Result<BotAPI::Reply> BotAPI::Call(const Context& ctx, std::string_view method,
                                   const std::string& body) const {
  auto resp =
      http_->Post(ctx, fmt::format("{}/bot{}/{}", base_, token_, method), "application/json", body);
  // Redacted before wrapping: the transport's text may quote the URL, while the method name added
  // here holds no token.
  if (!resp) return Fail(Wrapf(RedactToken(resp.error(), token_), "telegram: {}", method));

  json reply = jsonutil::Parse<json>(resp->body);
  if (reply.is_discarded() || !reply.is_object()) {
    return Fail(Errorf("telegram: {}: unexpected reply (HTTP status {})", method, resp->status));
  }
  bool ok = false;
  if (auto it = reply.find("ok"); it != reply.end() && it->is_boolean()) ok = it->get<bool>();
  if (resp->status == 200 && ok) {
    auto result = reply.find("result");
    // A success without "result" gives null, which GetUpdates refuses as no list and the other
    // methods ignore.
    return Reply{result != reply.end() ? std::move(*result) : json()};
  }
  // Both fields are optional: status 403 with only {"ok":false} gives code 403 and the description
  // "HTTP status 403".
  const int code = Member<int>(reply, "error_code").value_or(resp->status);
  std::string description = Member<std::string>(reply, "description")
                                .value_or(fmt::format("HTTP status {}", resp->status));
  Duration retry_after{0};
  if (auto params = reply.find("parameters"); params != reply.end()) {
    // Accepts 1 to 86399 seconds and leaves zero otherwise; the bound also keeps the
    // multiplication from overflowing.
    if (auto s = Member<int64_t>(*params, "retry_after"); s && *s > 0 && *s < 86400) {
      retry_after = *s * kSecond;
    }
  }
  return Fail(Error(std::make_shared<BotAPIError>(
      std::string(method), code, Replace(std::move(description), token_, kRedacted), retry_after)));
}

Error BotAPI::GetMe(const Context& ctx) const {
  auto r = Call(ctx, "getMe", "{}");
  return r ? Error() : r.error();
}

Result<std::vector<Update>> BotAPI::GetUpdates(const Context& ctx, int64_t offset,
                                               Duration timeout) const {
  // The cast drops fractions: 1.5 s is sent as 1, and less than a second as 0.
  json req = {{"offset", offset},
              {"timeout", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()},
              {"allowed_updates", json::array({"message"})}};
  auto r = Call(ctx, "getUpdates", req.dump());
  if (!r) return Fail(r.error());
  if (!r->result.is_array()) {
    return Fail(NewError("telegram: getUpdates: unexpected reply (result is not a list)"));
  }
  std::vector<Update> updates;
  updates.reserve(r->result.size());
  for (const json& u : r->result) {
    auto id = Member<int64_t>(u, "update_id");
    if (!id) continue;  // without an id it cannot even be acknowledged
    // Kept even without a usable message, so that the caller can move its offset past it.
    Update up{*id, std::nullopt};
    if (auto m = u.find("message"); m != u.end() && m->is_object()) {
      auto text = Member<std::string>(*m, "text");
      auto chat = m->find("chat");
      std::optional<int64_t> chat_id;
      if (chat != m->end()) chat_id = Member<int64_t>(*chat, "id");
      // A photo with a caption has no "text", so its update carries no message.
      if (text && chat_id) {
        std::string username;
        if (auto from = m->find("from"); from != m->end()) {
          username = Member<std::string>(*from, "username").value_or("");
        }
        up.message = IncomingMessage{std::move(username), *chat_id, std::move(*text)};
      }
    }
    updates.push_back(std::move(up));
  }
  return updates;
}

Error BotAPI::GetChat(const Context& ctx, int64_t chat_id) const {
  auto r = Call(ctx, "getChat", json{{"chat_id", chat_id}}.dump());
  return r ? Error() : r.error();
}

Error BotAPI::SendMessage(const Context& ctx, int64_t chat_id, std::string_view text) const {
  // Invalid UTF-8 would make dump() throw; replace it instead.
  const std::string body = json{{"chat_id", chat_id}, {"text", std::string(text)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  auto r = Call(ctx, "sendMessage", body);
  return r ? Error() : r.error();
}

}  // namespace qv::telegram
