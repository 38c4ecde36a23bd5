// "custom": asks the user's own web hook whether the strategy may go on.
//
// Every live run sends one signed GET request (headers Custom-Timestamp,
// Custom-Key and Custom-Signature) whose body is the JSON array of the
// payload's context strings, filled from the run's context data. A reply
// 200 {"permit": bool} decides; every other answer is a refusal, always a
// 400 status error, so the report keeps its text for the user (whose hook
// it is) and nothing goes to crash reporting:
//   - no reply (the hook cannot be reached, or answered 500 or above, which
//     the shared client turns into an error): "cannot send a request" and
//     the client's error;
//   - any other reply: "bad request" and the hook's "message" (or the
//     reply's reason phrase, or "invalid status code [<status>]").
// Only http and https are spoken, and the shared client follows no
// redirect, so the signed headers reach the configured host alone. The key
// and the secret never appear in a report or an error text.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "05_http/httpclient/client.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/stratutil/web_hook.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;
using nlohmann::json;

// The permit of a reply 200, or the refusal that any other reply stands for.
Result<bool> Verdict(const httpclient::Response& res) {
  if (res.status != 200) return Fail(stratutil::WebHookRefusal(res));
  Result<json> obj = stratutil::ReadWebHookObject(res.body);
  if (!obj) return Fail(obj.error());
  bool permit = false;
  if (qv::Error err = jr::ReadBool(*obj, "permit", &permit)) {
    return Fail(stratutil::WebHookUnreadable(err));
  }
  return permit;
}

class Custom final : public Tool,
                     public stratutil::InternalID,
                     public stratutil::PlainBinder,
                     public stratutil::ContextConfig,
                     public stratutil::Metadata,
                     public stratutil::WebHookSettings {
 public:
  static constexpr auto kFields =
      record::Fields(record::BaseDecl<Custom, stratutil::WebHookSettings>("WebHookSettings"));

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

  qv::Error Validate() const override { return ValidateWebHook(); }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kCustom;
    jr::WritePlainBinder(out, *this);
    jr::WriteContextConfig(out, *this);
    jr::WriteMetadata(out, *this);
    MarshalWebHook(out);
    return {};
  }

 private:
  Result<bool> Ask(Input& in) const {
    Result<httpclient::Response> res =
        CallWebHook("GET", in.Context(), stratutil::LookupOf(in), in.HTTPClient().get());
    if (!res) return Fail(res.error());
    return Verdict(*res);
  }
};

Result<ToolPtr> DecodeCustom(const json& obj) {
  auto t = std::make_shared<Custom>();
  if (qv::Error err = jr::ReadPlainBinder(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
  if (qv::Error err = t->UnmarshalWebHook(obj)) return Fail(err);
  t->GenerateID();
  return t;
}

const Registration kCustomRegistration(std::string(kind::kCustom), &DecodeCustom,
                                       &DecodePlainReport);

}  // namespace
}  // namespace qv::tool
