// The options of the commands, as the command line fills them.
//
// Thread safety: plain values.
#ifndef QV_13_CMD_QUORVANE_FLAGS_H_
#define QV_13_CMD_QUORVANE_FLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "01_vocab/base/time.h"

namespace qv::quorvane {

inline constexpr std::string_view kSystemDBFile = "quorvane-system.db";
inline constexpr std::string_view kMarketDBFile = "quorvane-market.db";
inline constexpr std::string_view kLogFile = "quorvane.log";

// The options every command takes.
struct SharedFlags {
  std::string DBDir;
  Duration RequestTimeout = 2 * kMinute;

  std::string SystemDBPath() const;
  std::string MarketDBPath() const;
};

struct EngineRunFlags {
  std::string EngineConfig;
  std::string ExchangeConfig;
  bool Now = false;
  bool Pretty = false;
  bool NoBrowser = false;
  uint64_t ConcurrentSymbols = 15;
  int Verbosity = 0;
  std::string LogDir;  // "-": the console
  uint64_t Port = 8985;
  std::string host = "127.0.0.1";
  std::vector<std::string> allowed_hosts;
  bool Secure = false;
  bool Metrics = false;
  uint64_t DBMaxCycles = 100;
  uint64_t DBMaxUnarchivedOrders = 2500;
  uint64_t DBMaxLogs = 2000;
  Duration DBMaxCacheAge = 168 * kHour;

  // "-" for "-", else the log directory joined with "quorvane.log".
  std::string LogPath() const;
};

struct ListFlags {
  uint64_t Page = 1;
  uint64_t Limit = 15;
};

// import and export of a configuration file.
struct ConfigFileFlags {
  std::string Name;
  std::string file;
  std::string exchange_identity_id;  // exchange import only; empty: a new identity
};

struct UserNewFlags {
  std::string Name;
  std::vector<std::string> Permissions;
};

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_FLAGS_H_
