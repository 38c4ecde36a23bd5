// The typed exchange scheme: the connector configuration a stored exchange
// configuration holds, chosen by its "type" keyword.
//
// ProducerKinds maps each "type" keyword to the reader of its connector
// configuration. Only "__placeholder__" is built in: the connectors sit
// above the stores that keep these schemes, so the exchange layer adds its
// kinds ("binance", "coinbase", "custom" and the "paper" wrapper; see
// exchange::ConnectorKinds) and hands the whole table to every reader of
// stored configurations. The kinds are named here, and so are the secret
// members of every kind: "key" and "secret" of "binance", "coinbase" and "custom",
// those of the source of a "paper" scheme. Stored secrets follow an update
// of the same kind, for "custom" only while both its addresses stay the
// same ("binance" and "coinbase" name none: their secrets always go to
// their exchange).
//
// An update that leaves a secret empty keeps the stored one only while the
// secrets would still go where they went: same kind and same secret target.
// A kind names its target with the SecretTarget it is added with (for
// example the "url" of "custom"); a kind added without one counts every
// member but the secrets as its target, so any other change asks for the
// secrets again. A "paper" scheme's secrets are its source's: they carry
// over when the sources do, by the source kind's rule. Otherwise a user who
// may change a configuration but not read its secrets could point it at a
// server of their own and receive the signed requests.
//
// A ProducerScheme's JSON form is the producer's own object plus
// "build_info", always the running program's; members of every object come
// out in ascending byte order. It is also the sqlutil::Document the stores
// keep as a BLOB. The JSON holds the credentials: never log it, and hand
// WithoutSecrets copies to anyone outside.
//
// Thread safety: ProducerKinds and ProducerScheme are immutable once made
// (Scan, which replaces the content, is only called on a fresh scheme).
#ifndef QV_06_RECORDS_EXCHANGE_SCHEME_H_
#define QV_06_RECORDS_EXCHANGE_SCHEME_H_

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "02_util/buildinfo/buildinfo.h"
#include "04_sql/sqlutil/document.h"
#include "06_records/exchutil/adapter.h"

namespace qv::exchange_scheme {

// The plain error "unknown type".
extern const Error ErrUnknownType;

class ProducerKinds {
 public:
  // Reads a connector configuration from the scheme object; members it does
  // not know are ignored.
  using Reader =
      std::function<Result<std::shared_ptr<exchutil::Producer>>(const nlohmann::json& object)>;
  // Where the secrets of a producer object (as its MarshalJSON writes it,
  // secrets included; the stored one may also carry "build_info") are
  // sent, as a JSON value to compare: for "custom" its "url" object. Equal
  // targets let stored secrets fill an update's empty ones.
  using SecretTarget = std::function<nlohmann::json(const nlohmann::json& object)>;

  // Reads a wrapper's configuration (as "paper"), whose source is read by
  // the same table (ReadSource).
  using WrapperReader = std::function<Result<std::shared_ptr<exchutil::Producer>>(
      const nlohmann::json& object, const ProducerKinds& kinds)>;

  // Knows "__placeholder__".
  ProducerKinds();

  // Adds or replaces the reader of a keyword (lower case) and what its
  // secrets are sent to; without a target, the whole object but "key",
  // "secret" and "build_info" is.
  void Add(std::string type, Reader reader, SecretTarget target = nullptr);
  // Adds or replaces the reader of a wrapper kind, whose secrets are its
  // source's.
  void AddWrapper(std::string type, WrapperReader reader);

  // Dispatches on the object's "type" (trimmed, lower-cased).
  // ErrUnknownType for a keyword without a reader.
  Result<std::shared_ptr<exchutil::Producer>> Read(const nlohmann::json& object) const;
  // Reads the object's "source" member by this table; a missing or null one
  // fails as empty input does.
  Result<std::shared_ptr<exchutil::Producer>> ReadSource(const nlohmann::json& object) const;

  // Whether the secrets of stored may serve updated, two producer objects of
  // the kind type: both have the same secret target.
  bool SameSecretTarget(std::string_view type, const nlohmann::json& updated,
                        const nlohmann::json& stored) const;

 private:
  struct Kind {
    Reader reader;          // null for a wrapper
    WrapperReader wrapper;  // null for a plain kind
    SecretTarget target;    // null: the default
  };
  std::map<std::string, Kind, std::less<>> kinds_;
};

class ProducerScheme final : public sqlutil::Document {
 public:
  // An empty scheme to Scan into.
  explicit ProducerScheme(std::shared_ptr<const ProducerKinds> kinds);
  ProducerScheme(std::shared_ptr<const ProducerKinds> kinds,
                 std::shared_ptr<exchutil::Producer> producer,
                 buildinfo::BuildInfo build_info = {});

  const std::shared_ptr<exchutil::Producer>& producer() const { return producer_; }
  const buildinfo::BuildInfo& build_info() const { return build_info_; }
  const std::shared_ptr<const ProducerKinds>& kinds() const { return kinds_; }

  // The producer's JSON with the running program's "build_info".
  Result<std::string> MarshalJSON() const;
  // Reads a whole scheme; on failure the receiver is left as it was.
  Error UnmarshalJSON(std::string_view text);

  // Only a BLOB is read, else "invalid scheme data type".
  Error Scan(sqlutil::Value::Kind kind, std::string_view bytes) override;
  Result<std::string> Value() const override { return MarshalJSON(); }

  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps& deps) const;
  // "" when the scheme has no producer.
  std::string Type() const;
  Error Validate() const;

  // A copy whose producer has every secret member emptied.
  Result<std::shared_ptr<ProducerScheme>> WithoutSecrets() const;
  // A copy whose empty secret members take those of held, where both are
  // of the same kind with the same secret target (for "paper": where both
  // sources are).
  Result<std::shared_ptr<ProducerScheme>> WithSecretsOf(const sqlutil::Document& held) const;

 private:
  std::shared_ptr<const ProducerKinds> kinds_;
  std::shared_ptr<exchutil::Producer> producer_;
  buildinfo::BuildInfo build_info_;
};

// A DocumentMaker for the stores: fresh typed schemes over kinds.
sqlutil::DocumentMaker SchemeMaker(std::shared_ptr<const ProducerKinds> kinds);

// Empties the secret members of a producer object in place (for "paper",
// those of its "source"); the members of "custom" are removed.
void ClearSecrets(nlohmann::json& producer);

}  // namespace qv::exchange_scheme

#endif  // QV_06_RECORDS_EXCHANGE_SCHEME_H_
