// The API key and secret of a live connector's configuration: how large
// they may be and how they are read from its JSON.
//
//   if (Error err = restutil::ReadCredentials(j, &c.Key, &c.Secret)) return Fail(err);
//   v::Field(&Key, v::Required, v::Length(0, restutil::kMaxKeySize))
//
// Thread safety: plain functions of their arguments.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_RESTUTIL_CREDENTIALS_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_RESTUTIL_CREDENTIALS_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "01_vocab/base/error.h"

namespace qv::live::restutil {

// Far above what any exchange issues; keeps what a configuration stores
// (and every request carries) small.
inline constexpr int64_t kMaxKeySize = 512;
inline constexpr int64_t kMaxSecretSize = 4096;

// Reads the members "key" and "secret" of the configuration object j into
// *key and *secret. An absent member leaves its target as it is; one of
// another JSON type than text fails with 400 "invalid <member>", the key
// before the secret.
Error ReadCredentials(const nlohmann::json& j, std::string* key, std::string* secret);

}  // namespace qv::live::restutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_RESTUTIL_CREDENTIALS_H_
