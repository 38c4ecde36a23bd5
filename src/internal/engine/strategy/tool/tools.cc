/*
 * Decodes, writes, binds, validates and runs the ordered lists of tools and reports. Live and
 * historical runs share RunAll, which leaves one report per list slot, so a report has the same
 * index as its tool. A null tool is written as JSON null, skipped by Bind and PrepareExec,
 * answered with an error report by a run and rejected by Validate.
 */
#include "internal/engine/strategy/tool/tools.h"

#include <nlohmann/json.hpp>
#include <string>

#include "internal/engine/strategy/stratutil/errors.h"
#include "internal/engine/strategy/tool/registry.h"
#include "util/errutil/status_error.h"
#include "validation/errors.h"
#include "validation/validation.h"

namespace qv::tool {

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
    nlohmann::ordered_json item;
    // A missing report leaves item as JSON null, which keeps the indexes of the later reports in
    // place.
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

Result<Tools> Tools::FromJSON(const nlohmann::json& j) {
  if (!j.is_array()) return Fail(errutil::NewStatus(400, "invalid tools"));
  std::vector<ToolPtr> list;
  list.reserve(j.size());
  for (const nlohmann::json& e : j) {
    Result<ToolPtr> t = tool::FromJSON(e);
    if (!t) return Fail(t.error());
    list.push_back(*std::move(t));
  }
  return Tools(std::move(list));
}

qv::Error Tools::UnmarshalJSON(const nlohmann::json& j) {
  Result<Tools> got = FromJSON(j);
  if (!got) return got.error();
  *this = *std::move(got);
  return {};
}

qv::Error Tools::MarshalJSON(nlohmann::ordered_json& out) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ToolPtr& t : list_) {
    nlohmann::ordered_json item;
    if (t) {
      if (qv::Error err = t->MarshalJSON(item)) return err;
    }
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

// The tools bound before a failing one stay bound; nothing here undoes them.
qv::Error Tools::Bind(stratutil::BindInput& in) const {
  for (const ToolPtr& t : list_) {
    if (!t) continue;
    if (qv::Error err = t->Bind(in)) return err;
  }
  return {};
}

void Tools::PrepareExec(InputState& state) const {
  for (const ToolPtr& t : list_) {
    if (t) t->PrepareExec(state);
  }
}

namespace {

// The run argument picks the tool method to call; the walk, the null handling and the verdict are
// the same for both modes.
template <class Run>
Tools::Verdict RunAll(const std::vector<ToolPtr>& list, Input& in, Run run) {
  Tools::Verdict out;
  std::vector<ReportPtr> reports;
  reports.reserve(list.size());
  for (const ToolPtr& t : list) {
    ReportPtr r = t ? run(*t, in) : nullptr;
    // A missing tool and a tool that returned null end alike, with an error report of empty kind,
    // so no null enters the reports.
    if (r == nullptr) r = NewReportError("", stratutil::ErrUnknownState);
    // One refusal is final: reports that permit, refuse and permit give true, false and false. The
    // third tool still runs and its report is kept, but its Permits is no longer asked.
    if (out.permit) out.permit = r->Permits();
    reports.push_back(std::move(r));
  }
  out.reports = Reports(std::move(reports));
  return out;
}

}  // namespace

Tools::Verdict Tools::Exec(Input& in) const {
  return RunAll(list_, in, [](const Tool& t, Input& i) { return t.Exec(i); });
}

Tools::Verdict Tools::ExecHistorical(Input& in) const {
  return RunAll(list_, in, [](const Tool& t, Input& i) { return t.ExecHistorical(i); });
}

qv::Error Tools::Validate() const {
  validation::Errors::Map errs;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    qv::Error err = list_[i] ? list_[i]->Validate() : validation::ErrNotNilRequired.ToError();
    // The key is the zero-based index as text, so a failure of the third tool is filed under "2".
    if (err) errs.emplace(std::to_string(i), std::move(err));
  }
  if (errs.empty()) return {};
  return validation::Errors::ToError(std::move(errs));
}

}  // namespace qv::tool
