// Exchange identities: one configured exchange instance.
//
// An identity has a sortable id, the exchange type, a random two-word code
// name ("amber-falcon") used in metric labels, and its creation time. Two
// members are never written out: the fresh flag (made by NewIdentity, not
// stored yet; the system database inserts an identity row only for a fresh
// identity) and the underlying type (the market-data source of a paper
// exchange, set by Clone), which decides the market-database key.
//
// Thread safety: values.
#ifndef QV_INTERNAL_EXCHANGE_EXCHUTIL_IDENTITY_H_
#define QV_INTERNAL_EXCHANGE_EXCHUTIL_IDENTITY_H_

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace qv::exchutil {

class Identity {
 public:
  std::string ID{};
  std::string Type{};
  std::string Codename{};
  Time CreatedAt{};

  bool IsFresh() const { return fresh_; }
  const std::string& UnderlyingType() const { return underlying_type_; }

  // The market-database key: the underlying type when set, else the type;
  // "custom" becomes "custom-" and the id, so custom exchanges never share
  // cached candles while all identities of one public exchange do.
  std::string MarketExchange() const;

  // A copy of every field, the fresh flag included, with the underlying type.
  Identity Clone(std::string underlying_type) const;

  friend bool operator==(const Identity&, const Identity&) = default;

 private:
  friend Result<Identity> NewIdentity(std::string type);
  bool fresh_ = false;
  std::string underlying_type_;
};

// A fresh identity of the exchange type: a new id, a code name of two words
// picked by a generator seeded from the secure random source, and Now().
// Fails only when the random source cannot give a seed.
Result<Identity> NewIdentity(std::string type);

// The code-name word lists (adjectives, nouns).
std::span<const std::string_view> CodenameAdjectives();
std::span<const std::string_view> CodenameNouns();

// {"id","type","codename","created_at"}; reading fails with 400
// "invalid <key>" and gives an identity that is not fresh.
void to_json(nlohmann::ordered_json& j, const Identity& id);
Result<Identity> IdentityFromJSON(const nlohmann::json& j);

}  // namespace qv::exchutil

#endif  // QV_INTERNAL_EXCHANGE_EXCHUTIL_IDENTITY_H_
