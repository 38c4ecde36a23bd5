// "custom": notifies the user's own web hook. Every run sends one signed
// POST (Custom-Timestamp, Custom-Key, Custom-Signature) whose body is the
// JSON array of the payload's context strings, filled from the run's
// context data; only a reply 204 counts as done. Every failure is a 400
// status error, so the report keeps its text for the user:
//   - no reply (the hook cannot be reached, or answered 500 or above, which
//     the shared client turns into an error): "cannot send a request" and
//     the client's error;
//   - any other reply below 400: "invalid status code [<status>]";
//   - 400 to 499: the hook's "message", or the reply's reason phrase.
// Only http and https are spoken and no redirect is followed, so the signed
// headers reach the configured host alone. The key and the secret never
// appear in a report or an error text (the client's errors name the scheme
// and host only).
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "05_http/httpclient/client.h"
#include "07_strategy/strategy/outcome/kinds.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/stratutil/web_hook.h"

namespace qv::outcome {
namespace {

namespace jr = stratutil::jsonread;

constexpr int kDone = 204;

class CustomReport final : public Report {
 public:
  bool Failed() const override { return false; }
  bool IsInterrupted() const override { return false; }
  void UpdateContext(const stratutil::ContextConfig&,
                     const stratutil::ContextSetter&) const override {}
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kCustom;
  }
};

ReportPtr Done() {
  static const ReportPtr kReport = std::make_shared<CustomReport>();
  return kReport;
}

Result<ReportPtr> DecodeCustomReport(const nlohmann::json& obj) {
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  return Done();
}

class Custom final : public Outcome,
                     public stratutil::InternalID,
                     public stratutil::PlainBinder,
                     public stratutil::ContextConfig,
                     public stratutil::Metadata,
                     public stratutil::WebHookSettings {
 public:
  static constexpr auto kFields =
      record::Fields(record::BaseDecl<Custom, stratutil::WebHookSettings>("WebHookSettings"));

  qv::Error Bind(stratutil::BindInput& in) const override { return PlainBinder::Bind(in); }

  ReportPtr Exec(Input& in) const override {
    return RunFrame(kind::kCustom, *this, in, [&]() -> Result<ReportPtr> {
      if (qv::Error err = Notify(in)) return Fail(err);
      return Done();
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
  qv::Error Notify(Input& in) const {
    Result<httpclient::Response> res =
        CallWebHook("POST", in.Context(), stratutil::LookupOf(in), in.HTTPClient().get());
    if (!res) return res.error();
    if (res->status == kDone) return {};
    return stratutil::WebHookRefusal(*res);
  }
};

Result<OutcomePtr> DecodeCustom(const nlohmann::json& obj) {
  auto o = std::make_shared<Custom>();
  if (qv::Error err = jr::ReadPlainBinder(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadContextConfig(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, o.get())) return Fail(err);
  if (qv::Error err = o->UnmarshalWebHook(obj)) return Fail(err);
  o->GenerateID();
  return o;
}

const Registration kCustomRegistration(std::string(kind::kCustom), &DecodeCustom,
                                       &DecodeCustomReport);

}  // namespace
}  // namespace qv::outcome
