// "sequence": combines two or more tools with "and" or "or"; under
// "partial-serial" it stops once the result is settled, under "full-serial"
// every tool runs.
#include "07_strategy/strategy/stratutil/sequence.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "02_util/validation/validation.h"
#include "07_strategy/strategy/stratutil/errors.h"
#include "07_strategy/strategy/stratutil/json_reader.h"
#include "07_strategy/strategy/tool/kinds.h"
#include "07_strategy/strategy/tool/registry.h"
#include "07_strategy/strategy/tool/tool.h"
#include "07_strategy/strategy/tool/tools.h"

namespace qv::tool {
namespace {

namespace jr = stratutil::jsonread;

// The outcome of one run: the settled permit and the reports of the tools that ran, in list order.
// Under "partial-serial" there can be fewer reports than tools.
class SequenceReport final : public Report {
 public:
  SequenceReport(bool permit, Reports tools) : permit_(permit), tools_(std::move(tools)) {}

  // One interrupted tool report is enough to mark the whole sequence, even when the permit was
  // settled.
  bool IsInterrupted() const override { return tools_.IsInterrupted(); }
  bool Permits() const override { return permit_; }
  void UpdateContext(const stratutil::ContextConfig& config,
                     const stratutil::ContextSetter& setter) const override {
    // Only the sequence's own permit is published here; its tools publish theirs during their own
    // runs.
    config.Add(setter, "permit", permit_);
  }
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kSequence;
    out["permit"] = permit_;
    nlohmann::ordered_json tools;
    tools_.MarshalJSON(tools);
    out["tools"] = std::move(tools);
  }

 private:
  bool permit_;
  Reports tools_;
};

// Rebuilds a report from its JSON form. The stored permit is taken as it is and not worked out
// again from the tools, since the report holds neither operator nor mode. Without "tools" the list
// stays empty.
Result<ReportPtr> DecodeSequenceReport(const nlohmann::json& obj) {
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  bool permit = false;
  if (qv::Error err = jr::ReadBool(obj, "permit", &permit)) return Fail(err);
  Reports tools;
  if (const nlohmann::json* list = jr::Find(obj, "tools")) {
    Result<Reports> got = Reports::FromJSON(*list);
    if (!got) return Fail(got.error());
    tools = *std::move(got);
  }
  return std::make_shared<SequenceReport>(permit, std::move(tools));
}

class Sequence final : public Tool,
                       public stratutil::InternalID,
                       public stratutil::ContextConfig,
                       public stratutil::Metadata {
 public:
  ::qv::tool::Tools Tools;
  // Both start at the zero value, which Validate rejects, so a configuration that omits them still
  // decodes but is not valid.
  stratutil::SequenceOperator Operator{};
  stratutil::SequenceMode mode{};

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Tools", "tools", &Sequence::Tools),
                     record::FieldDecl("Operator", "operator", &Sequence::Operator),
                     record::FieldDecl("Mode", "mode", &Sequence::mode));

  qv::Error Bind(stratutil::BindInput& in) const override { return Tools.Bind(in); }
  void PrepareExec(InputState& s) const override { Tools.PrepareExec(s); }
  ReportPtr Exec(Input& in) const override { return Run(in, false); }
  ReportPtr ExecHistorical(Input& in) const override { return Run(in, true); }

  qv::Error Validate() const override {
    namespace v = validation;
    // The maximum of 0 sets no upper limit: one tool is too few, while two or more pass. The
    // tools, the operator and the mode are also checked by their own rules.
    return v::ValidateStruct(this, v::Field(&Tools, v::Required, v::Length(2, 0)),
                             v::Field(&Operator), v::Field(&mode));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    return jr::WriteSequence(out, kind::kSequence, *this, "tools", Tools, Operator, mode);
  }

 private:
  // Live and historical runs share this path and differ only in the method called on each tool.
  // RunSequence decides from each returned permit whether to go on, so reports ends up holding
  // just the tools that ran.
  ReportPtr Run(Input& in, bool historical) const {
    return RunFrame(kind::kSequence, *this, in, [&]() -> Result<ReportPtr> {
      std::vector<ReportPtr> reports;
      reports.reserve(Tools.size());
      const bool permit = stratutil::RunSequence(Tools.size(), Operator, mode, [&](std::size_t i) {
        const ToolPtr& t = Tools[i];
        ReportPtr r;
        if (t) r = historical ? t->ExecHistorical(in) : t->Exec(in);
        // An empty slot or a tool that returns no report becomes an error report, so the calls
        // below have an object to work on and the gap shows in the result.
        if (r == nullptr) r = NewReportError("", stratutil::ErrUnknownState);
        // Read the permit before the move: afterwards r is empty.
        const bool c = r->Permits();
        reports.push_back(std::move(r));
        return c;
      });
      return std::make_shared<SequenceReport>(permit, Reports(std::move(reports)));
    });
  }
};

Result<ToolPtr> DecodeSequence(const nlohmann::json& obj) {
  auto t = std::make_shared<Sequence>();
  if (qv::Error err = jr::ReadSequence(obj, t.get(), "tools", &t->Tools, &t->Operator, &t->mode)) {
    return Fail(err);
  }
  // The id is made when decoding, so two decodings of the same document are told apart.
  t->GenerateID();
  return t;
}

const Registration kSequenceRegistration(std::string(kind::kSequence), &DecodeSequence,
                                         &DecodeSequenceReport);

}  // namespace
}  // namespace qv::tool
