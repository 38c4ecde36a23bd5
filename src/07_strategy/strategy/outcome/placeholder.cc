// "placeholder": stands in for an outcome. It does nothing and always
// succeeds, has no instance id and no context id, publishes nothing, and
// can be told to fail its binding.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "07_strategy/strategy/outcome/kinds.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/outcome/registry.h"
#include "07_strategy/strategy/stratutil/json_reader.h"

namespace qv::outcome {
namespace {

namespace jr = stratutil::jsonread;

// Holds no data, which is what lets one instance stand for every run and every decoded report.
class PlaceholderReport final : public Report {
 public:
  bool Failed() const override { return false; }
  bool IsInterrupted() const override { return false; }
  void UpdateContext(const stratutil::ContextConfig&,
                     const stratutil::ContextSetter&) const override {}
  void MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    out["type"] = kind::kPlaceholder;
  }
};

// Every run gives the same report: it never changes.
ReportPtr TheReport() {
  static const ReportPtr kReport = std::make_shared<PlaceholderReport>();
  return kReport;
}

// Nothing beyond a readable type is taken from the object; other members are dropped and the
// shared report is returned.
Result<ReportPtr> DecodePlaceholderReport(const nlohmann::json& obj) {
  if (Result<std::string> type = jr::ReadKind(obj, "report"); !type) return Fail(type.error());
  return TheReport();
}

// Its settings come from the two stratutil bases, which the JSON readers and writers below fill
// and print directly.
class Placeholder final : public Outcome,
                          public stratutil::PlainBinder,
                          public stratutil::Metadata {
 public:
  // The explicit forward is needed because a function inherited from one base does not implement
  // the pure virtual Bind of another.
  qv::Error Bind(stratutil::BindInput& in) const override { return PlainBinder::Bind(in); }
  ReportPtr Exec(Input&) const override { return TheReport(); }
  qv::Error Validate() const override { return {}; }

  // The type is written last, after the members of both bases, and the round-trip test compares
  // this order.
  qv::Error MarshalJSON(nlohmann::ordered_json& out) const override {
    out = nlohmann::ordered_json::object();
    jr::WritePlainBinder(out, *this);
    jr::WriteMetadata(out, *this);
    out["type"] = kind::kPlaceholder;
    return {};
  }
};

// The first setting that cannot be read ends decoding with its error, and the half-filled object
// is released with the shared pointer.
Result<OutcomePtr> DecodePlaceholder(const nlohmann::json& obj) {
  auto o = std::make_shared<Placeholder>();
  if (qv::Error err = jr::ReadPlainBinder(obj, o.get())) return Fail(err);
  if (qv::Error err = jr::ReadMetadata(obj, o.get())) return Fail(err);
  return o;
}

// One keyword carries both decoders, so the type an outcome writes into its report also finds the
// way back.
const Registration kPlaceholderRegistration(std::string(kind::kPlaceholder), &DecodePlaceholder,
                                            &DecodePlaceholderReport);

}  // namespace
}  // namespace qv::outcome
