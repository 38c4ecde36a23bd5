// The configuration commands: `engine config` and `exchange config` with
// import, export, rm and ls. Both kinds of configuration share the
// commands; a ConfigTarget supplies the manager and store of one kind.
//
// A failure is printed ("The "x" exchange configuration cannot be removed:
// not found") and ends the command with ErrCommandFailed (see manage.h).
// Removing a name that no configuration has fails with "not found"; the
// manager alone would count it as done.
//
// Thread safety: a command runs on the process's main task.
#ifndef QV_13_CMD_QUORVANE_CONFIG_CLI_H_
#define QV_13_CMD_QUORVANE_CONFIG_CLI_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/configutil/codec.h"
#include "02_util/ioutil/closer.h"
#include "05_http/httpserver/query.h"
#include "13_cmd/quorvane/flags.h"
#include "13_cmd/quorvane/output.h"

namespace qv::quorvane {

struct ConfigListing {
  struct Entry {
    std::string name;
    Time created_at;
    Time updated_at;
    Time used_at;
  };
  std::vector<Entry> entries;
  uint64_t page_count = 0;
};

// One kind of configuration, opened for one command.
class ConfigTarget {
 public:
  virtual ~ConfigTarget() = default;
  // "engine" or "exchange".
  virtual std::string_view Noun() const = 0;
  virtual configutil::Importer& Importer() = 0;
  virtual configutil::Exporter& Exporter() = 0;
  // Whether a configuration of that name is stored.
  virtual Result<bool> Exists(std::string_view name) = 0;
  virtual Error RemoveByName(std::string_view name) = 0;
  virtual Result<ConfigListing> List(const httpserver::Query& q) = 0;
  // What the command closes at the end, in order.
  virtual std::vector<std::shared_ptr<ioutil::Closer>> Closers() = 0;
};

// Each returns the command's result (see manage.h).
Error ImportConfig(ConfigTarget& target, const ConfigFileFlags& flags, Output& out);
Error ExportConfig(ConfigTarget& target, const ConfigFileFlags& flags, Output& out);
Error RemoveConfig(ConfigTarget& target, const std::string& name, Output& out);
Error ListConfigs(ConfigTarget& target, const ListFlags& flags, Output& out);

// The exchange configurations at flags.DBDir, for the commands above; the
// import identity is set from ExchangeIdentityID of the import flags.
Result<std::unique_ptr<ConfigTarget>> OpenExchangeConfigs(const SharedFlags& flags,
                                                          const std::string& import_identity);

// The engine configurations at flags.DBDir.
Result<std::unique_ptr<ConfigTarget>> OpenEngineConfigs(const SharedFlags& flags);

// The list query of the ls commands: one descending sort key.
httpserver::Query ListQuery(const ListFlags& flags, std::string sort_key);

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_CONFIG_CLI_H_
