/*
 * A tool whose outcome is set by its JSON members, so list tests can provoke a permit, a refusal,
 * a failure, a throw or a bad binding at will. DecodeTestKind, or TestTool in code, fills the
 * fields, and Bind, Exec and Validate each consult their own. Exec goes through RunFrame, which
 * turns errors and exceptions into error reports.
 */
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
// Constructing this static object registers the kind with its tool decoder and the plain report
// decoder.
const tool::Registration kRegistered(std::string(kTestKind), &DecodeTestKind,
                                     &tool::DecodePlainReport);
}  // namespace

qv::Error TestKind::Bind(stratutil::BindInput& in) const {
  // When the plain binding fails, no clean-up is collected.
  if (qv::Error err = PlainBinder::Bind(in)) return err;
  if (!dispose_err.empty()) {
    // The clean-up holds its own copy of the text, so it does not depend on this tool still
    // existing.
    in.CollectWaste({[text = dispose_err](const qv::Context&) { return qv::NewError(text); }});
  }
  return {};
}

// The checks run in a fixed order: candles, throw, refuse, fail, then permit. When several are
// set, the first one decides.
tool::ReportPtr TestKind::Exec(tool::Input& in) const {
  return tool::RunFrame(kTestKind, *this, in, [&]() -> Result<tool::ReportPtr> {
    // Without a declared count no fetch happens, so candles_error has no effect on such a tool.
    if (candle_count > 0) {
      auto candles = in.Candles(candle_count);
      if (!candles) return Fail(candles.error());
    }
    if (!throw_text.empty()) throw std::runtime_error(throw_text);
    // The 400 status lets the text reach the report; the plain error of the next step appears
    // there as "internal error".
    if (!refuse.empty()) return Fail(errutil::NewStatus(400, refuse));
    if (!fail_text.empty()) return Fail(qv::NewError(fail_text));
    return std::make_shared<tool::PlainReport>(std::string(kTestKind), permit);
  });
}

// Leaves out "candles", "refuse", "fail", "throw" and "invalid", so a tool decoded from this text
// no longer has them.
qv::Error TestKind::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  out["type"] = kTestKind;
  jr::WritePlainBinder(out, *this);
  jr::WriteContextConfig(out, *this);
  out["permit"] = permit;
  if (!dispose_err.empty()) out["dispose_err"] = dispose_err;
  return {};
}

qv::Error TestKind::Validate() const {
  if (!invalid) return {};
  // Depends on the invalid flag alone; the value of permit plays no part.
  return validation::Errors::ToError({{"permit", validation::ErrEmpty}});
}

// The first member that cannot be read ends decoding, and the half-filled tool is dropped. The id
// is generated last, for a complete tool.
Result<tool::ToolPtr> DecodeTestKind(const nlohmann::json& obj) {
  auto t = std::make_shared<TestKind>();
  if (qv::Error err = jr::ReadPlainBinder(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadContextConfig(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadBool(obj, "permit", &t->permit)) return Fail(err);
  if (qv::Error err = jr::ReadInt64(obj, "candles", &t->candle_count)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "refuse", &t->refuse)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "fail", &t->fail_text)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "throw", &t->throw_text)) return Fail(err);
  if (qv::Error err = jr::ReadString(obj, "dispose_err", &t->dispose_err)) return Fail(err);
  if (qv::Error err = jr::ReadBool(obj, "invalid", &t->invalid)) return Fail(err);
  t->GenerateID();
  return t;
}

tool::ToolPtr TestTool(bool permit, std::string context_id) {
  auto t = std::make_shared<TestKind>();
  t->permit = permit;
  t->ContextID = stratutil::ContextID::Unchecked(std::move(context_id));
  // Done here as in DecodeTestKind, so tools built in code have an internal id too.
  t->GenerateID();
  return t;
}

}  // namespace qv::tooltest
