/*
 * Runs import, export, removal and listing of stored configurations against a ConfigTarget,
 * without knowing which kind it holds. Each command does its work, prints one outcome through
 * Output and ends in FinishCommand with a success flag and the target's closers, on failure as
 * well as on success. OpenExchangeConfigs builds the target for exchange configurations from the
 * management database and a manager on top of it.
 */
#include "13_cmd/quorvane/config_cli.h"

#include "01_vocab/base/context.h"
#include "02_util/errutil/status_error.h"
#include "10_exchange/exchange/manager.h"
#include "12_engine/engine/kinds.h"
#include "13_cmd/quorvane/manage.h"
#include "13_cmd/quorvane/stored_configs.h"

namespace qv::quorvane {
namespace {

// The name an import or export works under: the given one, else the one
// the file name gives.
std::string AttemptedName(const ConfigFileFlags& flags) {
  if (!flags.Name.empty()) return flags.Name;
  auto info = configutil::ProcessPath(flags.file);
  // A path that cannot be processed gives an empty name; the message that uses it then still
  // carries the real error.
  return info ? info->name : std::string();
}

using ExchangeConfigs =
    StoredConfigs<exchange::Manager, &dbproxy::SystemDBProxy::FetchExchangeConfigByName,
                  &dbproxy::SystemDBProxy::FetchManyExchangeConfigs>;

}  // namespace

// Limit and page are passed on as given. Asc is false, so the largest key comes first, which for a
// time means the latest.
httpserver::Query ListQuery(const ListFlags& flags, std::string sort_key) {
  httpserver::Query q;
  q.Limit = flags.Limit;
  q.Page = flags.Page;
  q.SortKeys.push_back({.Key = std::move(sort_key), .Asc = false});
  return q;
}

Error ImportConfig(ConfigTarget& target, const ConfigFileFlags& flags, Output& out) {
  // On success the result is the name actually used, which may come from the file name when
  // flags.Name is empty.
  auto used = configutil::ImportFile(target.Importer(), flags.Name, flags.file);
  if (used) {
    out.Message("The {} {} configuration has been imported.", Quote(*used), target.Noun());
  } else {
    // A failed import returns no name, so the message works it out again from the flags.
    out.Message("The {} {} configuration cannot be imported: {}", Quote(AttemptedName(flags)),
                target.Noun(), ErrorText(used.error()));
  }
  return FinishCommand(used.has_value(), target.Closers());
}

Error ExportConfig(ConfigTarget& target, const ConfigFileFlags& flags, Output& out) {
  // Follows the same pattern as the import: the name comes from the result on success and from
  // AttemptedName on failure.
  auto used = configutil::ExportFile(target.Exporter(), flags.Name, flags.file);
  if (used) {
    out.Message("The {} {} configuration has been exported.", Quote(*used), target.Noun());
  } else {
    out.Message("The {} {} configuration cannot be exported: {}", Quote(AttemptedName(flags)),
                target.Noun(), used.error().Text());
  }
  return FinishCommand(used.has_value(), target.Closers());
}

Error RemoveConfig(ConfigTarget& target, const std::string& name, Output& out) {
  // Stays empty only if the lookup worked, the name exists and the removal succeeded; the message
  // and the final status both depend on it.
  Error err;
  auto exists = target.Exists(name);
  if (!exists) {
    err = exists.error();
  } else if (!*exists) {
    err = errutil::ErrNotFound;
  } else {
    err = target.RemoveByName(name);
  }
  if (err) {
    out.Message("The {} {} configuration cannot be removed: {}", Quote(name), target.Noun(),
                err.Text());
  } else {
    out.Message("The {} {} configuration has been removed.", Quote(name), target.Noun());
  }
  return FinishCommand(!err, target.Closers());
}

Error ListConfigs(ConfigTarget& target, const ListFlags& flags, Output& out) {
  // Sorted by last use, so the configuration used most recently is listed first.
  auto page = target.List(ListQuery(flags, "used_at"));
  if (!page) {
    out.Line(fmt::format("Existing {} configurations cannot be retrieved:", target.Noun()),
             page.error().Text());
    return FinishCommand(false, target.Closers());
  }
  // Finding nothing is a success, unlike the failed query above.
  if (page->entries.empty()) {
    out.Line(fmt::format("No existing {} configurations have been found.", target.Noun()));
    return FinishCommand(true, target.Closers());
  }
  out.Message("Displaying page {} out of {}.", flags.Page, page->page_count);
  for (const auto& e : page->entries) {
    out.Line("---------------------");
    out.Message("- {}:", e.name);
    out.Message("  - Created at: {}", DisplayTime(e.created_at));
    out.Message("  - Updated at: {}", DisplayTime(e.updated_at));
    out.Message("  - Used at: {}", DisplayTime(e.used_at));
  }
  return FinishCommand(true, target.Closers());
}

Result<std::unique_ptr<ConfigTarget>> OpenExchangeConfigs(const SharedFlags& flags,
                                                          const std::string& import_identity) {
  auto kinds = engine::ExchangeKinds();
  // The same kinds go to the database and to the manager, so both work with one set.
  auto db = OpenManagementDB(flags, kinds);
  if (!db) return Fail(db.error());
  // The manager gets a logger that drops its records; the commands report through Output instead.
  auto manager = exchange::NewManager((*db)->System(), (*db)->Market(), metricutil::Factory(),
                                      nullptr, logutil::Logger::Nop(), kinds);
  // Set before the target is handed out, so an import already finds it.
  manager->SetImportIdentity(import_identity);
  // The target takes over the database together with the manager that was built on its parts, so
  // both last as long as the command needs them.
  return std::unique_ptr<ConfigTarget>(
      std::make_unique<ExchangeConfigs>("exchange", std::move(*db), std::move(manager)));
}

}  // namespace qv::quorvane
