// Permission sets: the bits that decide what a logged-in user may do.
//
// A set is valid when its value lies between 1 and 0xffff. In JSON a set is
// the list of the keywords of its bits, lowest bit first.
//
// Thread safety: a plain value.
#ifndef QV_06_RECORDS_USER_PERMISSIONS_H_
#define QV_06_RECORDS_USER_PERMISSIONS_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "01_vocab/base/error.h"

namespace qv::user {

// 400 "invalid permission".
extern const Error ErrInvalidPermission;

class Permissions {
 public:
  static constexpr int64_t kLogsRead = 0x4;
  static constexpr int64_t kUsersRead = 0x8;
  static constexpr int64_t kUsersWrite = 0x10;
  static constexpr int64_t kEngineStateRead = 0x20;
  static constexpr int64_t kEngineStateWrite = 0x40;
  static constexpr int64_t kEngineConfigsRead = 0x80;
  static constexpr int64_t kEngineConfigsWrite = 0x100;
  static constexpr int64_t kEngineCyclesRead = 0x200;
  static constexpr int64_t kExchangeOrdersRead = 0x400;
  static constexpr int64_t kExchangeOrdersWrite = 0x800;
  static constexpr int64_t kExchangeLiveDataRead = 0x1000;
  static constexpr int64_t kExchangeConfigsRead = 0x2000;
  static constexpr int64_t kExchangeConfigsWrite = 0x4000;
  static constexpr int64_t kExchangeIdentitiesRead = 0x8000;
  static constexpr int64_t kMax = 0xffff;

  constexpr Permissions() = default;
  constexpr explicit Permissions(int64_t bits) : bits_(bits) {}

  int64_t bits() const { return bits_; }

  // No error when valid, else ErrInvalidPermission.
  Error Validate() const;
  void Allow(int64_t bits) { bits_ |= bits; }
  void Disallow(int64_t bits) { bits_ &= ~bits; }
  // True when the set holds at least one of the required bits.
  bool IsAllowed(int64_t required) const { return (bits_ & required) != 0; }

  // The keyword list; ErrInvalidPermission when the set is not valid.
  Result<nlohmann::json> ToJSON() const;
  // Adds the bit of each listed keyword (exact spelling). A null or an empty
  // list adds nothing; an unknown keyword gives ErrInvalidPermission; a value
  // that is not a list of texts gives a JSON type error.
  Error AddFromJSON(const nlohmann::json& j);

  friend bool operator==(Permissions, Permissions) = default;

 private:
  int64_t bits_ = 0;
};

}  // namespace qv::user

#endif  // QV_06_RECORDS_USER_PERMISSIONS_H_
