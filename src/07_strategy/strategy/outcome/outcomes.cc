/*
 * Decodes and runs an outcome list, keeping reports aligned with it: the report at an index
 * belongs to the outcome at that index, null entries included.
 */
#include "07_strategy/strategy/outcome/outcomes.h"

#include <nlohmann/json.hpp>

#include "07_strategy/strategy/stratutil/errors.h"

namespace qv::outcome {

ReportPtr UnknownStateReport() {
  // Built on first use, then shared by all callers, which immutable reports allow.
  static const ReportPtr kReport = NewReportError("", stratutil::ErrUnknownState);
  return kReport;
}

qv::Error Outcomes::UnmarshalJSON(const nlohmann::json& j) {
  Result<Outcomes> got = FromJSON(j);
  if (!got) {
    list_.clear();
    return got.error();
  }
  *this = *std::move(got);
  return {};
}

Reports Outcomes::Exec(Input& in) const {
  std::vector<ReportPtr> reports;
  reports.reserve(list_.size());
  for (const OutcomePtr& o : list_) {
    ReportPtr r = o ? o->Exec(in) : nullptr;
    reports.push_back(r ? std::move(r) : UnknownStateReport());
  }
  return Reports(std::move(reports));
}

}  // namespace qv::outcome
