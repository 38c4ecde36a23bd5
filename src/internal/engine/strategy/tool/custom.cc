// "custom": asks the user's own web hook whether the strategy may go on.
//
// Every live run sends one signed GET request (headers Custom-Timestamp,
// Custom-Key and Custom-Signature) whose body is the JSON array of the
// payload's context strings, filled from the run's context data. A reply
// 200 {"permit": bool} decides; every other answer is a refusal:
//   - a failure to reach the hook, or a reply of 500 or above (which the
//     shared client turns into an error), is a 502 status error: the hook
//     is down, not the configuration wrong, so the report shows it as an
//     internal failure;
//   - any other reply is a 400 status error that keeps the hook's
//     "message" (or the reply's reason phrase) for the user.
// Only http and https are spoken, and the shared client follows no
// redirect, so the signed headers reach the configured host alone. The key
// and the secret never appear in a report or an error text.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/httpclient/client.h"
#include "http/httpclient/sign.h"
#include "internal/engine/strategy/stratutil/context_string.h"
#include "internal/engine/strategy/stratutil/json_reader.h"
#include "internal/engine/strategy/tool/kinds.h"
#include "internal/engine/strategy/tool/registry.h"
#include "internal/engine/strategy/tool/tool.h"
#include "util/errutil/status_error.h"
#include "validation/is/is.h"
#include "validation/validation.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;
using nlohmann::json;

constexpr std::string_view kSignPrefix = "CUSTOM";
constexpr std::string_view kJSONType = "application/json";

bool HasWebScheme(std::string_view url) {
  auto starts = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

qv::Error Unreadable(qv::Error cause) {
  return errutil::NewStatus(400, "cannot read from the response body", std::move(cause));
}

// The body of a reply as a JSON object (null counts as an empty object).
Result<json> ReadObject(const std::string& body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Unreadable(qv::NewError("invalid JSON")));
  if (j.is_null()) return json::object();
  if (!j.is_object()) return Fail(Unreadable(qv::NewError("not a JSON object")));
  return j;
}

// The permit of a reply 200, or the refusal that any other reply stands for.
Result<bool> Verdict(const httpclient::Response& res) {
  if (res.status == 200) {
    Result<json> obj = ReadObject(res.body);
    if (!obj) return Fail(obj.error());
    bool permit = false;
    if (qv::Error err = jr::ReadBool(*obj, "permit", &permit)) return Fail(Unreadable(err));
    return permit;
  }
  if (res.status < 400) {
    return Fail(errutil::NewStatus(400, "", qv::Errorf("invalid status code [{}]", res.status)));
  }
  std::string message;
  if (!res.body.empty()) {
    Result<json> obj = ReadObject(res.body);
    if (!obj) return Fail(obj.error());
    if (qv::Error err = jr::ReadString(*obj, "message", &message)) return Fail(Unreadable(err));
  }
  if (message.empty()) message = errutil::LowerStatusText(res.status);
  if (message.empty()) message = "status code " + std::to_string(res.status);
  return Fail(errutil::NewStatus(400, "", qv::NewError(std::move(message))));
}

class Custom final : public Tool,
                     public stratutil::InternalID,
                     public stratutil::PlainBinder,
                     public stratutil::ContextConfig,
                     public stratutil::Metadata {
 public:
  std::string URL;
  std::string Key;
  std::string Secret;
  std::vector<stratutil::ContextString> Payload;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("URL", "url", &Custom::URL),
                     record::FieldDecl("Key", "key", &Custom::Key).OmitEmpty(),
                     record::FieldDecl("Secret", "secret", &Custom::Secret).OmitEmpty(),
                     record::FieldDecl("Payload", "payload", &Custom::Payload).OmitEmpty());

  qv::Error Bind(stratutil::BindInput& in) const override { return PlainBinder::Bind(in); }
  void PrepareExec(InputState& s) const override { PlainPrepare(s); }
  ReportPtr ExecHistorical(Input&) const override { return PermitHistorical(kind::kCustom); }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kCustom, *this, in, [&]() -> Result<ReportPtr> {
      Result<bool> permit = Ask(in);
      if (!permit) return Fail(permit.error());
      return std::make_shared<PlainReport>(std::string(kind::kCustom), *permit);
    });
  }

  qv::Error Validate() const override {
    namespace v = validation;
    return v::ValidateStruct(this, v::Field(&URL, v::Required, v::is::RequestURI));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kCustom;
    jr::WritePlainBinder(out, *this);
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    out["url"] = URL;
    if (!Key.empty()) out["key"] = Key;
    if (!Secret.empty()) out["secret"] = Secret;
    if (!Payload.empty()) out["payload"] = Payload;
    return {};
  }

 private:
  Result<bool> Ask(Input& in) const {
    stratutil::ContextLookup lookup = [&in](std::string_view path) { return in.ContextData(path); };
    json texts = json::array();
    for (const stratutil::ContextString& p : Payload) texts.push_back(p.Fill(lookup));

    httpclient::Request req;
    req.method = "GET";
    req.url = URL;
    // Context data may hold any bytes; the hook gets valid JSON text.
    req.body = texts.dump(-1, ' ', false, json::error_handler_t::replace);
    req.ctx = in.Context();
    if (!HasWebScheme(req.url)) {
      return Fail(errutil::NewStatus(400, "cannot send a request",
                                     qv::NewError("the URL must use http or https")));
    }
    std::shared_ptr<httpclient::Client> client = in.HTTPClient();
    if (!client) return Fail(qv::NewError("no HTTP client"));
    httpclient::AddSignHeaders(req, kSignPrefix, Key, Secret, req.body);
    req.header.Set("Content-Type", kJSONType);
    req.header.Set("Accept", kJSONType);

    Result<httpclient::Response> res = client->Do(std::move(req));
    if (!res) {
      if (res.error().As<httpclient::ReplyStatusError>() != nullptr) {
        return Fail(errutil::NewStatus(502, "the web hook failed", res.error()));
      }
      return Fail(errutil::NewStatus(502, "cannot send a request", res.error()));
    }
    return Verdict(*res);
  }
};

Result<ToolPtr> DecodeCustom(const json& obj) {
  auto t = std::make_shared<Custom>();
  if (qv::Error err = jr::ReadPlainBinder(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "url", &t->URL)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "key", &t->Key)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "secret", &t->Secret)) return Fail(err);
  if (qv::Error err = jr::ReadContextStrings(obj, "payload", &t->Payload)) return Fail(err);
  t->GenerateID();
  return t;
}

const Registration kRegistered(std::string(kind::kCustom), &DecodeCustom, &DecodePlainReport);

}  // namespace
}  // namespace qv::tool
