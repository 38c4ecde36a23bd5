// StoredConfigs: one kind of stored configuration (engine or exchange) as
// the management commands see it. Its manager imports, exports and removes
// (so the rules of the API hold here too); the system database answers the
// lookups and the lists.
//
// FetchByName and FetchMany are the system database's member functions for
// the kind. Thread safety: used by one command on one thread.
#ifndef QV_13_CMD_QUORVANE_STORED_CONFIGS_H_
#define QV_13_CMD_QUORVANE_STORED_CONFIGS_H_

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "02_util/errutil/status_error.h"
#include "08_storage/db/db.h"
#include "13_cmd/quorvane/config_cli.h"

namespace qv::quorvane {

template <class Manager, auto FetchByName, auto FetchMany>
class StoredConfigs final : public ConfigTarget {
 public:
  StoredConfigs(std::string_view noun, std::unique_ptr<db::DB> db, std::shared_ptr<Manager> manager)
      : noun_(noun), db_(std::move(db)), manager_(std::move(manager)) {}

  std::string_view Noun() const override { return noun_; }
  configutil::Importer& Importer() override { return *manager_; }
  configutil::Exporter& Exporter() override { return *manager_; }
  Result<bool> Exists(std::string_view name) override {
    auto c = ((*db_->System()).*FetchByName)(Context(), name);
    if (c) return true;
    if (c.error().Is(errutil::ErrNotFound)) return false;
    return Fail(c.error());
  }
  Error RemoveByName(std::string_view name) override {
    return manager_->SafeDeleteByName(Context(), name);
  }
  Result<ConfigListing> List(const httpserver::Query& q) override {
    auto page = ((*db_->System()).*FetchMany)(Context(), q);
    if (!page) return Fail(page.error());
    ConfigListing out;
    out.page_count = page->page_count;
    for (const auto& c : page->configs) {
      out.entries.push_back({c.Name, c.CreatedAt, c.UpdatedAt, c.UsedAt});
    }
    return out;
  }
  std::vector<std::shared_ptr<ioutil::Closer>> Closers() override {
    return {std::make_shared<ioutil::CloserFunc>([m = manager_] { return m->Close(); }),
            std::make_shared<ioutil::CloserFunc>([d = db_.get()] { return d->Close(); })};
  }

 private:
  const std::string_view noun_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<Manager> manager_;
};

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_STORED_CONFIGS_H_
