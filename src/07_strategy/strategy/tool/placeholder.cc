// "placeholder": stands in for a tool. It permits or refuses as configured,
// needs nothing, has no context id and publishes nothing, and can be told
// to fail its binding.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;

class Placeholder final : public Tool, public stratutil::PlainBinder, public stratutil::Metadata {
 public:
  bool Permit = false;

  // Both runs share one report per setting: it never changes.
  ReportPtr report;

  qv::Error Bind(stratutil::BindInput& in) const override { return PlainBinder::Bind(in); }
  void PrepareExec(InputState& s) const override { PlainPrepare(s); }
  ReportPtr Exec(Input&) const override { return report; }
  ReportPtr ExecHistorical(Input&) const override { return report; }
  qv::Error Validate() const override { return {}; }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kPlaceholder;
    jr::WritePlainBinder(out, *this);
    jr::WriteMetadata(out, *this);
    out["permit"] = Permit;
    return {};
  }
};

Result<ToolPtr> DecodePlaceholder(const nlohmann::json& obj) {
  auto t = std::make_shared<Placeholder>();
  if (qv::Error err = jr::ReadPlainBinder(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, t.get())) return Fail(err);
  if (qv::Error err = jr::ReadBool(obj, "permit", &t->Permit)) return Fail(err);
  t->report = std::make_shared<PlainReport>(std::string(kind::kPlaceholder), t->Permit);
  return t;
}

const Registration kPlaceholderRegistration(std::string(kind::kPlaceholder), &DecodePlaceholder,
                                            &DecodePlainReport);

}  // namespace
}  // namespace qv::tool
