#include "base/context.h"
#include "cmd/quorvane/config_cli.h"
#include "cmd/quorvane/manage.h"
#include "internal/engine/config/manager.h"
#include "internal/engine/kinds.h"
#include "util/errutil/status_error.h"

namespace qv::quorvane {
namespace {

class EngineConfigs final : public ConfigTarget {
 public:
  EngineConfigs(std::unique_ptr<db::DB> db, std::shared_ptr<config::Manager> manager)
      : db_(std::move(db)), manager_(std::move(manager)) {}

  std::string_view Noun() const override { return "engine"; }
  configutil::Importer& Importer() override { return *manager_; }
  configutil::Exporter& Exporter() override { return *manager_; }
  Result<bool> Exists(std::string_view name) override {
    auto c = db_->System()->FetchEngineConfigByName(Context(), name);
    if (c) return true;
    if (c.error().Is(errutil::ErrNotFound)) return false;
    return Fail(c.error());
  }
  Error RemoveByName(std::string_view name) override {
    return manager_->SafeDeleteByName(Context(), name);
  }
  Result<ConfigListing> List(const httpserver::Query& q) override {
    auto page = db_->System()->FetchManyEngineConfigs(Context(), q);
    if (!page) return Fail(page.error());
    ConfigListing out;
    out.PageCount = page->PageCount;
    for (const auto& c : page->Configs) {
      out.Entries.push_back({c.Name, c.CreatedAt, c.UpdatedAt, c.UsedAt});
    }
    return out;
  }
  std::vector<std::shared_ptr<ioutil::Closer>> Closers() override {
    return {std::make_shared<ioutil::CloserFunc>([m = manager_] { return m->Close(); }),
            std::make_shared<ioutil::CloserFunc>([d = db_.get()] { return d->Close(); })};
  }

 private:
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<config::Manager> manager_;
};

}  // namespace

Result<std::unique_ptr<ConfigTarget>> OpenEngineConfigs(const SharedFlags& flags) {
  auto db = OpenManagementDB(flags, engine::ExchangeKinds());
  if (!db) return Fail(db.error());
  // No scout hub and no event subscriber: nothing here is ever activated.
  auto manager =
      std::make_shared<config::Manager>(logutil::Logger::Nop(), (*db)->System(), nullptr, nullptr);
  return std::unique_ptr<ConfigTarget>(
      std::make_unique<EngineConfigs>(std::move(*db), std::move(manager)));
}

}  // namespace qv::quorvane
