/*
 * Implements the two lists so that positions survive every step: report i belongs to outcome i,
 * and a missing element keeps its slot. What a null outcome means depends on the step: Validate
 * reports it, Bind skips it, Exec answers with the unknown state report, and MarshalJSON writes
 * null. Decoding, binding and writing outcomes stop at the first error, while Validate and Exec go
 * through the whole list.
 */
#include "internal/engine/strategy/outcome/outcomes.h"

#include <nlohmann/json.hpp>
#include <string>

#include "internal/engine/strategy/outcome/registry.h"
#include "internal/engine/strategy/stratutil/errors.h"
#include "util/errutil/status_error.h"
#include "validation/error_object.h"
#include "validation/errors.h"

namespace qv::outcome {

ReportPtr UnknownStateReport() {
  // Built on first use and then shared, so every caller gets the same report object.
  static const ReportPtr kReport = NewReportError("", stratutil::ErrUnknownState);
  return kReport;
}

Result<Reports> Reports::FromJSON(const nlohmann::json& j) {
  if (!j.is_array()) return Fail(errutil::NewStatus(400, "invalid reports"));
  std::vector<ReportPtr> list;
  list.reserve(j.size());
  for (const nlohmann::json& e : j) {
    Result<ReportPtr> r = ReportFromJSON(e);
    if (!r) return Fail(r.error());
    list.push_back(*std::move(r));
  }
  return Reports(std::move(list));
}

void Reports::MarshalJSON(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::array();
  for (const ReportPtr& r : list_) {
    // A fresh JSON value is null, so a missing report is written as null and later ones keep their
    // index.
    nlohmann::ordered_json item;
    if (r) r->MarshalJSON(item);
    out.push_back(std::move(item));
  }
}

bool Reports::IsInterrupted() const {
  for (const ReportPtr& r : list_) {
    if (r && r->IsInterrupted()) return true;
  }
  return false;
}

Result<Outcomes> Outcomes::FromJSON(const nlohmann::json& j) {
  if (!j.is_array()) return Fail(errutil::NewStatus(400, "invalid outcomes"));
  std::vector<OutcomePtr> list;
  list.reserve(j.size());
  for (const nlohmann::json& e : j) {
    // The namespace is needed: inside this class a plain FromJSON would name the list decoder
    // itself, not the one for a single outcome.
    Result<OutcomePtr> o = outcome::FromJSON(e);
    if (!o) return Fail(o.error());
    list.push_back(*std::move(o));
  }
  return Outcomes(std::move(list));
}

qv::Error Outcomes::UnmarshalJSON(const nlohmann::json& j) {
  Result<Outcomes> got = FromJSON(j);
  if (!got) {
    // Clearing the list keeps outcomes from an earlier decode from running as if they came from
    // this document.
    list_.clear();
    return got.error();
  }
  *this = *std::move(got);
  return {};
}

qv::Error Outcomes::MarshalJSON(nlohmann::ordered_json& out) const {
  // Built aside and moved into out only at the end, so a failure halfway leaves no partial array
  // there.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const OutcomePtr& o : list_) {
    nlohmann::ordered_json item;
    if (o) {
      if (qv::Error err = o->MarshalJSON(item)) return err;
    }
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

qv::Error Outcomes::Bind(stratutil::BindInput& in) const {
  for (const OutcomePtr& o : list_) {
    if (!o) continue;
    // Outcomes earlier in the list have already been bound when this returns; nothing here undoes
    // that.
    if (qv::Error err = o->Bind(in)) return err;
  }
  return {};
}

Reports Outcomes::Exec(Input& in) const {
  std::vector<ReportPtr> reports;
  reports.reserve(list_.size());
  for (const OutcomePtr& o : list_) {
    ReportPtr r = o ? o->Exec(in) : nullptr;
    // Covers both a missing outcome and one that returned null, which keeps the reports as long as
    // the outcome list.
    reports.push_back(r ? std::move(r) : UnknownStateReport());
  }
  return Reports(std::move(reports));
}

qv::Error Outcomes::Validate() const {
  validation::Errors::Map errs;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    // Errors are collected, not returned at once. For a valid outcome followed by a missing one,
    // the result holds a single entry, "1", saying it is required.
    qv::Error err = list_[i] ? list_[i]->Validate() : validation::ErrNotNilRequired.ToError();
    if (err) errs.emplace(std::to_string(i), std::move(err));
  }
  if (errs.empty()) return {};
  return validation::Errors::ToError(std::move(errs));
}

}  // namespace qv::outcome
