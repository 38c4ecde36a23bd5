// "sequence": runs two or more outcomes one after the other and combines
// their success with "and" or "or"; under "partial-serial" it stops once
// the result is settled, under "full-serial" every outcome runs. It adds no
// context data of its own: each inner outcome publishes under its own
// context id as it ends, so a later one reads what an earlier one published.
#include "07_strategy/strategy/stratutil/sequence.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "02_util/validation/validation.h"
#include "07_strategy/strategy/outcome/kinds.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/outcome/outcomes.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::outcome {
namespace {

namespace jr = stratutil::jsonread;

// Succeeded and failed sequences write the same JSON; only an enclosing
// sequence tells them apart.
class SequenceReport final : public Report {
 public:
  SequenceReport(bool ok, Reports outcomes) : ok_(ok), outcomes_(std::move(outcomes)) {}

  bool Failed() const override { return !ok_; }
  bool IsInterrupted() const override { return outcomes_.IsInterrupted(); }
  void UpdateContext(const stratutil::ContextConfig&,
                     const stratutil::ContextSetter&) const override {}
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kSequence;
    nlohmann::ordered_json list;
    outcomes_.MarshalJSON(list);
    out["outcomes"] = std::move(list);
  }

 private:
  bool ok_;
  Reports outcomes_;
};

// A decoded sequence report always counts as succeeded.
Result<ReportPtr> DecodeSequenceReport(const nlohmann::json& obj) {
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  Reports outcomes;
  if (const nlohmann::json* list = jr::Find(obj, "outcomes")) {
    Result<Reports> got = Reports::FromJSON(*list);
    if (!got) return Fail(got.error());
    outcomes = *std::move(got);
  }
  return std::make_shared<SequenceReport>(true, std::move(outcomes));
}

class Sequence final : public Outcome,
                       public stratutil::InternalID,
                       public stratutil::ContextConfig,
                       public stratutil::Metadata {
 public:
  ::qv::outcome::Outcomes Outcomes;
  stratutil::SequenceOperator Operator{};
  stratutil::SequenceMode mode{};

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Outcomes", "outcomes", &Sequence::Outcomes),
                     record::FieldDecl("Operator", "operator", &Sequence::Operator),
                     record::FieldDecl("Mode", "mode", &Sequence::mode));

  qv::Error Bind(stratutil::BindInput& in) const override { return Outcomes.Bind(in); }

  ReportPtr Exec(Input& in) const override {
    std::vector<ReportPtr> reports;
    reports.reserve(Outcomes.size());
    const bool ok = stratutil::RunSequence(Outcomes.size(), Operator, mode, [&](std::size_t i) {
      const OutcomePtr& o = Outcomes[i];
      ReportPtr r = o ? o->Exec(in) : nullptr;
      if (r == nullptr) r = UnknownStateReport();
      const bool succeeded = !r->Failed();
      reports.push_back(std::move(r));
      return succeeded;
    });
    return std::make_shared<SequenceReport>(ok, Reports(std::move(reports)));
  }

  qv::Error Validate() const override {
    namespace v = validation;
    return v::ValidateStruct(this, v::Field(&Outcomes, v::Required, v::Length(2, 0)),
                             v::Field(&Operator), v::Field(&mode));
  }

  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    return jr::WriteSequence(out, kind::kSequence, *this, "outcomes", Outcomes, Operator, mode);
  }
};

Result<OutcomePtr> DecodeSequence(const nlohmann::json& obj) {
  auto o = std::make_shared<Sequence>();
  if (qv::Error err =
          jr::ReadSequence(obj, o.get(), "outcomes", &o->Outcomes, &o->Operator, &o->mode)) {
    return Fail(err);
  }
  o->GenerateID();
  return o;
}

const Registration kSequenceRegistration(std::string(kind::kSequence), &DecodeSequence,
                                         &DecodeSequenceReport);

}  // namespace
}  // namespace qv::outcome
