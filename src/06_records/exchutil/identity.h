// Exchange identities: one configured exchange instance.
//
// An identity has a sortable id, the exchange type, a random two-word code
// name ("amber-falcon") used in metric labels, and its creation time. Two
// members are never written out: the fresh flag (made by NewIdentity, not
// stored yet; the system database inserts an identity row only for a fresh
// identity) and the underlying type (the market-data source of a paper
// exchange, set by Clone), which decides the market-database key.
//
// The fresh flag belongs to the identity, not to one copy of it: every copy
// of a fresh identity (Clone included) shares it, and MarkStored, which the
// store calls once the transaction that inserted the identity has committed,
// ends it for all of them. So a configuration saved again, through any copy,
// never inserts its identity a second time. The code name is not shared: when
// the store has to draw another (the one drawn is taken for the type), only
// the configuration it saved carries the new one, so save before copying.
//
// Thread safety: values; the shared fresh flag is atomic.
#ifndef QV_06_RECORDS_EXCHUTIL_IDENTITY_H_
#define QV_06_RECORDS_EXCHUTIL_IDENTITY_H_

#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::exchutil {

class Identity {
 public:
  std::string ID{};
  std::string Type{};
  std::string Codename{};
  Time CreatedAt{};

  bool IsFresh() const { return fresh_ && fresh_->load(std::memory_order_acquire); }
  // Ends the fresh state of this identity and of every copy of it.
  void MarkStored() const {
    if (fresh_) fresh_->store(false, std::memory_order_release);
  }
  const std::string& UnderlyingType() const { return underlying_type_; }

  // The market-database key: the underlying type when set, else the type;
  // "custom" becomes "custom-" and the id, so custom exchanges never share
  // cached candles while all identities of one public exchange do.
  std::string MarketExchange() const;

  // A copy of every field, the fresh flag included, with the underlying type.
  Identity Clone(std::string underlying_type) const;

  // Compares the fields and the fresh state (not which flag is shared).
  friend bool operator==(const Identity& a, const Identity& b) {
    return a.ID == b.ID && a.Type == b.Type && a.Codename == b.Codename &&
           a.CreatedAt == b.CreatedAt && a.IsFresh() == b.IsFresh() &&
           a.underlying_type_ == b.underlying_type_;
  }

 private:
  friend Result<Identity> NewIdentity(std::string type);

// A random code name of two words, as NewIdentity picks them. The store
// draws another when a fresh identity's code name is taken for its type.
Result<std::string> NewCodename();
  // Null for an identity that was never fresh.
  std::shared_ptr<std::atomic<bool>> fresh_;
  std::string underlying_type_;
};

// A fresh identity of the exchange type: a new id, a code name of two words
// picked by a generator seeded from the secure random source, and Now().
// Fails only when the random source cannot give a seed.
Result<Identity> NewIdentity(std::string type);

// A random code name of two words, as NewIdentity picks them. The store
// draws another when a fresh identity's code name is taken for its type.
Result<std::string> NewCodename();

// The code-name word lists (adjectives, nouns).
std::span<const std::string_view> CodenameAdjectives();
std::span<const std::string_view> CodenameNouns();

// {"id","type","codename","created_at"}; reading fails with 400
// "invalid <key>" and gives an identity that is not fresh.
void to_json(nlohmann::ordered_json& j, const Identity& id);
Result<Identity> IdentityFromJSON(const nlohmann::json& j);

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_IDENTITY_H_
