/*
 * Builds, signs and sends a web-hook request, and turns replies into JSON objects or errors.
 * CallWebHook passes the stored settings to NewWebHookRequest, which checks the URL, fills the
 * payload and signs the body, and then gives the request to the client. It returns a reply of any
 * status without judging it; the caller can read the body with ReadWebHookObject or make an error
 * of the reply with WebHookRefusal.
 */
#include "07_strategy/strategy/stratutil/web_hook.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "01_vocab/record/json.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "02_util/jsonutil/parse.h"
#include "02_util/validation/is/is.h"
#include "02_util/validation/validation.h"
#include "05_http/httpclient/sign.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/stratutil/text.h"

namespace qv::stratutil {

namespace {

using nlohmann::json;

constexpr std::string_view kSignPrefix = "CUSTOM";
constexpr std::string_view kJSONType = "application/json";

// The scheme matches in any case. The "://" is part of the prefix, so "https:" alone is refused.
bool HasWebScheme(std::string_view url) {
  auto starts = [url](std::string_view prefix) {
    return url.size() >= prefix.size() &&
           stringutil::EqualFoldASCII(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

}  // namespace

Result<httpclient::Request> NewWebHookRequest(const WebHookCall& call, const qv::Context& ctx,
                                              const ContextLookup& lookup) {
  if (!HasWebScheme(call.url)) {
    return Fail(errutil::NewStatus(400, "cannot send a request",
                                   qv::NewError("the URL must use http or https")));
  }
  // Starting from an array makes a null or empty payload dump as "[]" and not as null.
  json texts = json::array();
  if (call.payload != nullptr) {
    for (const ContextString& p : *call.payload) texts.push_back(p.Fill(lookup));
  }
  httpclient::Request req;
  req.method = std::string(call.method);
  req.url = std::string(call.url);
  // Context data may hold any bytes; the hook gets valid JSON text.
  req.body = texts.dump(-1, ' ', false, json::error_handler_t::replace);
  req.ctx = ctx;
  // The signature is given the final body text, so this must follow the dump, and the body must
  // not change afterwards.
  httpclient::AddSignHeaders(req, kSignPrefix, call.key, call.secret, req.body);
  req.header.Set("Content-Type", kJSONType);
  req.header.Set("Accept", kJSONType);
  return req;
}

qv::Error WebHookUnreadable(qv::Error cause) {
  return errutil::NewStatus(400, "cannot read from the response body", std::move(cause));
}

Result<json> ReadWebHookObject(const std::string& body) {
  json j = jsonutil::Parse<json>(body);
  // A parse failure arrives as a discarded value, not as an exception, so it is tested before the
  // type checks.
  if (j.is_discarded()) return Fail(WebHookUnreadable(qv::NewError("invalid JSON")));
  if (j.is_null()) return json::object();
  if (!j.is_object()) return Fail(WebHookUnreadable(qv::NewError("not a JSON object")));
  return j;
}

qv::Error WebHookRefusal(const httpclient::Response& res) {
  // The body is not looked at here: a 302 gives "invalid status code [302]" whatever came with it.
  if (res.status < 400) {
    return errutil::NewStatus(400, "", qv::Errorf("invalid status code [{}]", res.status));
  }
  std::string message;
  if (!res.body.empty()) {  // an empty body says nothing more than the status
    Result<json> obj = ReadWebHookObject(res.body);
    // An unreadable body takes precedence over the status: an HTML page sent with a 502 is
    // reported as an unreadable body, not by its status text.
    if (!obj) return obj.error();
    if (qv::Error err = jsonread::ReadString(*obj, "message", &message)) {
      return WebHookUnreadable(err);
    }
  }
  // The fallbacks go from most to least specific. A status that has no text still yields its
  // number, so the error is never left without a cause.
  if (message.empty()) message = errutil::LowerStatusText(res.status);
  if (message.empty()) message = "status code " + std::to_string(res.status);
  return errutil::NewStatus(400, "", qv::NewError(std::move(message)));
}

qv::Error WebHookSettings::ValidateWebHook() const {
  namespace v = validation;
  return v::ValidateStruct(this, v::Field(&URL, v::Required, v::is::RequestURI));
}

void WebHookSettings::MarshalWebHook(nlohmann::ordered_json& out) const {
  record::WriteJSONFields(out, *this);
}

// Stops at the first field that cannot be read. Fields read before it keep their new values, so
// after an error the settings may be partly filled.
qv::Error WebHookSettings::UnmarshalWebHook(const nlohmann::json& obj) {
  namespace jr = jsonread;
  if (qv::Error err = jr::ReadString(obj, "url", &URL)) return err;
  if (qv::Error err = jr::ReadString(obj, "key", &Key)) return err;
  if (qv::Error err = jr::ReadString(obj, "secret", &Secret)) return err;
  return jr::ReadContextStrings(obj, "payload", &Payload);
}

Result<httpclient::Response> WebHookSettings::CallWebHook(std::string_view method,
                                                          const qv::Context& ctx,
                                                          const ContextLookup& lookup,
                                                          httpclient::Client* client) const {
  // The call only borrows the settings' texts and payload; NewWebHookRequest copies the method and
  // URL into the request.
  Result<httpclient::Request> req = NewWebHookRequest(
      {.method = method, .url = URL, .key = Key, .secret = Secret, .payload = &Payload}, ctx,
      lookup);
  if (!req) return Fail(req.error());
  // Checked after the request is built, so a bad URL is reported even when there is no client.
  if (!client) return Fail(qv::NewError("no HTTP client"));
  Result<httpclient::Response> res = client->Do(*std::move(req));
  if (!res) return Fail(errutil::NewStatus(400, "cannot send a request", res.error()));
  return res;
}

}  // namespace qv::stratutil
