// The signed JSON Web Tokens that authenticate Coinbase requests.
//
// A Coinbase API key is a key name and an elliptic-curve (P-256) private
// key. The configuration carries the key as the PEM text Coinbase hands out
// (first block: the key in SEC 1 form) or as standard Base64 of that text;
// inside the text the two characters "\" and "n" stand for a line break, as
// in the JSON key files, so a PEM text with escaped line breaks is accepted
// as well. The block's type is not checked.
//
// A token is compact, signed with ES256 (ECDSA P-256, SHA-256, the raw 64
// byte R||S signature), in the form Coinbase's developer platform signs
// today:
//   header {"alg":"ES256","kid":<key name>,"nonce":<32 lower-case hex digits>,"typ":"JWT"}
//   claims {"sub":<key name>,"iss":"cdp","nbf":<now, whole seconds>,
//           "exp":<nbf + 120>[,"uri":"GET host/base/path"]}
// "uri" is written only when the method, the host-and-base-path text and
// the path are all given (REST requests; stream tokens have none). Every
// token has a fresh nonce from OpenSSL's secure random source.
//
// The private key, its text and the tokens are secrets: no error made here
// holds any of them.
//
// Thread safety: a PrivateKey is immutable and may sign from many tasks at
// once; the functions are pure apart from the random source.
#ifndef QV_10_EXCHANGE_LIVE_COINBASE_TOKEN_H_
#define QV_10_EXCHANGE_LIVE_COINBASE_TOKEN_H_

#include <memory>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::coinbase {

inline constexpr std::string_view kIssuer = "cdp";
// How long a token is valid from its creation.
inline constexpr Duration kTokenLifetime = 120 * kSecond;

// The plain error "could not decode private key": the text holds no PEM block.
extern const Error ErrNoPEMBlock;

class PrivateKey {
 public:
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // The raw ES256 signature (R||S, 64 bytes) of SHA-256 over data.
  Result<std::string> Sign(std::string_view data) const;
  // The public key as an uncompressed point (65 bytes; not secret): two
  // decodings read the same key when their points are equal.
  std::string PublicPoint() const;

 private:
  friend Result<std::shared_ptr<const PrivateKey>> DecodePrivateKey(std::string_view pem_text);
  explicit PrivateKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;  // EVP_PKEY, kept out of this header
};

// Whether a configured secret is PEM text as Coinbase hands it out (after
// surrounding white space, it opens with "-----BEGIN "), rather than the
// Base64 of one.
bool IsPEMText(std::string_view secret);
// The key of a configured secret: PEM text as given (IsPEMText: surrounding
// white space trimmed), or else standard Base64 of a PEM text (a decoding
// error is returned as it is); in either text "\n" escapes read as line
// breaks, and the first PEM block is decoded (DecodePrivateKey).
Result<std::shared_ptr<const PrivateKey>> DecodeSecret(std::string_view secret);
// The first PEM block of the text, parsed as a SEC 1 elliptic-curve private
// key on the P-256 curve. ErrNoPEMBlock when there is no block.
Result<std::shared_ptr<const PrivateKey>> DecodePrivateKey(std::string_view pem_text);

// A signed token created at now. method, host_path ("host" and
// "/api/v3/brokerage") and path make the "uri" claim when all three are
// given.
Result<std::string> GenerateJWT(const PrivateKey& key, std::string_view key_name,
                                std::string_view method, std::string_view host_path,
                                std::string_view path, const Time& now);

// Standard Base64 with padding, strictly: anything else fails with the
// position of the first byte that does not fit.
Result<std::string> Base64Decode(std::string_view text);
// Base64 of the URL alphabet without padding, as tokens are written.
std::string Base64URLEncode(std::string_view data);

}  // namespace qv::coinbase

#endif  // QV_10_EXCHANGE_LIVE_COINBASE_TOKEN_H_
