// The signed web-hook call shared by the custom tool (which asks a user's
// service whether to go on) and the custom outcome (which notifies it), and
// the settings both kinds hold.
//
// A request carries the JSON array of the payload's context strings, filled
// from the run's context data, the signed headers for "CUSTOM"
// (Custom-Timestamp, Custom-Key when a key is set, Custom-Signature when a
// secret is set) and JSON content headers. Only http and https URLs are
// accepted; the shared client follows no redirect, so the signed headers
// reach the configured host alone. Neither the key nor the secret ever
// appears in an error text.
//
// Thread safety: pure functions.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_WEB_HOOK_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_WEB_HOOK_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/record/record.h"
#include "05_http/httpclient/client.h"
#include "07_strategy/strategy/stratutil/context_string.h"

namespace qv::stratutil {

struct WebHookCall {
  std::string_view method;
  std::string_view url;
  std::string_view key;
  std::string_view secret;
  const std::vector<ContextString>* payload = nullptr;  // none: "[]"
};

// The signed request of call, bound to ctx, with the payload filled from
// lookup. A URL that is not http or https fails with 400 "cannot send a
// request" (cause "the URL must use http or https").
Result<httpclient::Request> NewWebHookRequest(const WebHookCall& call, const qv::Context& ctx,
                                              const ContextLookup& lookup);

// 400 "cannot read from the response body" wrapping cause.
qv::Error WebHookUnreadable(qv::Error cause);

// A reply body as a JSON object (null reads as an empty object), else
// WebHookUnreadable.
Result<nlohmann::json> ReadWebHookObject(const std::string& body);

// The refusal that a reply other than the expected success stands for,
// always a 400 status error without a message of its own:
//   - below 400: wrapping "invalid status code [<status>]";
//   - 400 and above: wrapping the reply's JSON "message", or the reply's
//     lower-cased status text when it is empty or the body is;
//     WebHookUnreadable when a body is not such JSON.
qv::Error WebHookRefusal(const httpclient::Response& res);

// The settings of a web-hook kind: where the call goes, the credentials
// that sign it and the payload. A kind derives from it and declares it with
// record::BaseDecl, so the fields count as the kind's own ("url" names the
// URL's validation error). Exported configurations keep the credentials;
// reports never do.
struct WebHookSettings {
  std::string URL;
  std::string Key;
  std::string Secret;
  std::vector<ContextString> Payload;

  static constexpr auto kFields = record::Fields(
      record::FieldDecl("URL", "url", &WebHookSettings::URL),
      record::FieldDecl("Key", "key", &WebHookSettings::Key).OmitEmpty(),
      record::FieldDecl("Secret", "secret", &WebHookSettings::Secret).OmitEmpty(),
      record::FieldDecl("Payload", "payload", &WebHookSettings::Payload).OmitEmpty());

  // "url" is required and must be a request URI.
  qv::Error ValidateWebHook() const;
  // Adds "url", then "key", "secret" and "payload" unless they are empty.
  void MarshalWebHook(nlohmann::ordered_json& out) const;
  // Reads "url", "key", "secret" and "payload" (see jsonread).
  qv::Error UnmarshalWebHook(const nlohmann::json& obj);

  // Sends the signed call with method through client, bound to ctx, the
  // payload filled from lookup: the reply, whatever its status, or 400
  // "cannot send a request" wrapping the client's error when none came.
  Result<httpclient::Response> CallWebHook(std::string_view method, const qv::Context& ctx,
                                           const ContextLookup& lookup,
                                           httpclient::Client* client) const;
};

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_WEB_HOOK_H_
