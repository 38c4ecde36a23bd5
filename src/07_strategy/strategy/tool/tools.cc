/*
 * Runs a list of tools in order and gathers their reports into one verdict. Live and back-test
 * runs share the same loop and differ only in the method called.
 */
#include "07_strategy/strategy/tool/tools.h"

#include <nlohmann/json.hpp>

#include "07_strategy/strategy/stratutil/errors.h"

namespace qv::tool {

qv::Error Tools::UnmarshalJSON(const nlohmann::json& j) {
  // Decoded into a separate object, so a failure leaves the current list unchanged.
  Result<Tools> got = FromJSON(j);
  if (!got) return got.error();
  *this = *std::move(got);
  return {};
}

void Tools::PrepareExec(InputState& state) const {
  for (const ToolPtr& t : list_) {
    if (t) t->PrepareExec(state);
  }
}

namespace {

template <class Run>
Tools::Verdict RunAll(const std::vector<ToolPtr>& list, Input& in, Run run) {
  Tools::Verdict out;
  std::vector<ReportPtr> reports;
  reports.reserve(list.size());
  for (const ToolPtr& t : list) {
    ReportPtr r = t ? run(*t, in) : nullptr;
    // An empty entry also gets a report, so reports and tools keep matching positions.
    if (r == nullptr) r = NewReportError("", stratutil::ErrUnknownState);
    // Once false it stays false, yet later tools still run: true, false, true gives false with
    // three reports.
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

}  // namespace qv::tool
