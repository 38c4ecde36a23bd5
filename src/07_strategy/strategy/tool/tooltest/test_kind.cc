#include "07_strategy/strategy/tool/tooltest/test_kind.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "02_util/errutil/status_error.h"
#include "02_util/validation/error_object.h"
#include "02_util/validation/errors.h"
#include "07_strategy/strategy/stratutil/bind_input.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/registry.h"

namespace qv::tooltest {

namespace jr = stratutil::jsonread;

namespace {
const tool::Registration kRegistered(std::string(kTestKind), &DecodeTestKind,
                                     &tool::DecodePlainReport);
}  // namespace

qv::Error TestKind::Bind(stratutil::BindInput& in) const {
  if (qv::Error err = PlainBinder::Bind(in)) return err;
  if (!DisposeErr.empty()) {
    in.CollectWaste({[text = DisposeErr](const qv::Context&) { return qv::NewError(text); }});
  }
  return {};
}

tool::ReportPtr TestKind::Exec(tool::Input& in) const {
  return tool::RunFrame(kTestKind, *this, in, [&]() -> Result<tool::ReportPtr> {
    if (CandleCount > 0) {
      auto candles = in.Candles(CandleCount);
      if (!candles) return Fail(candles.error());
    }
    if (!Throw.empty()) throw std::runtime_error(Throw);
    if (!Refuse.empty()) return Fail(errutil::NewStatus(400, Refuse));
    if (!FailText.empty()) return Fail(qv::NewError(FailText));
    return std::make_shared<tool::PlainReport>(std::string(kTestKind), Permit);
  });
}

qv::Error TestKind::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["type"] = kTestKind;
  jr::WritePlainBinder(out, *this);
  jr::WriteContextConfig(out, *this);
  out["permit"] = Permit;
  if (!DisposeErr.empty()) out["dispose_err"] = DisposeErr;
  return {};
}

qv::Error TestKind::Validate() const {
  if (!Invalid) return {};
  return validation::Errors::ToError({{"permit", validation::ErrEmpty}});
}

Result<tool::ToolPtr> DecodeTestKind(const nlohmann::json& obj) {
  auto t = std::make_shared<TestKind>();
  if (qv::Error err = jr::ReadPlainBinder(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadBool(obj, "permit", &t->Permit)) return Fail(err);
  if (qv::Error err = jr::ReadInt64(obj, "candles", &t->CandleCount)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "refuse", &t->Refuse)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "fail", &t->FailText)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "throw", &t->Throw)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "dispose_err", &t->DisposeErr)) return Fail(err);
  if (qv::Error err = jr::ReadBool(obj, "invalid", &t->Invalid)) return Fail(err);
  t->GenerateID();
  return t;
}

tool::ToolPtr TestTool(bool permit, std::string context_id) {
  auto t = std::make_shared<TestKind>();
  t->Permit = permit;
  t->ContextID = stratutil::ContextID::Unchecked(std::move(context_id));
  t->GenerateID();
  return t;
}

}  // namespace qv::tooltest
