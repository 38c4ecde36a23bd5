#include "10_exchange/live/coinbase/token.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"

namespace qv::coinbase {

const Error ErrNoPEMBlock = NewError("could not decode private key");

namespace {

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// P-256 coordinates and signature halves are 32 bytes long.
constexpr int kScalarBytes = 32;

EVP_PKEY* Key(void* p) { return static_cast<EVP_PKEY*>(p); }

int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                       uint32_t(uint8_t(data[i + 2]));
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Error IllegalByte(std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> Nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ERR_clear_error();
    return Fail(NewError("cannot draw a token nonce"));
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Whether DER opens like SEC 1's ECPrivateKey: SEQUENCE { INTEGER 1,
// OCTET STRING, ... }. OpenSSL's decoders also take PKCS #8 (SEQUENCE {
// INTEGER 0, SEQUENCE, ... }) whatever structure they are asked for.
bool IsSec1(const unsigned char* der, long len) {
  if (len < 2 || der[0] != 0x30) return false;
  long at = 2;
  if (der[1] & 0x80) at += der[1] & 0x7f;  // long form: that many length bytes
  return len >= at + 4 && der[at] == 0x02 && der[at + 1] == 0x01 && der[at + 2] == 0x01 &&
         der[at + 3] == 0x04;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    // The first byte of the incomplete group.
    return Fail(IllegalByte(text.size() - text.size() % 4));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return Fail(IllegalByte(i + k));  // data after padding
      v[k] = StdValue(c);
      if (v[k] < 0) return Fail(IllegalByte(i + k));
    }
    if (pads == 1 && text[i + 3] != '=') return Fail(IllegalByte(i + 2));
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLAlphabet, false); }

PrivateKey::~PrivateKey() { EVP_PKEY_free(Key(pkey_)); }

Result<std::string> PrivateKey::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t der_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, Key(pkey_)) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Fail(NewError("cannot sign the token"));
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Fail(NewError("cannot sign the token"));
  }
  // JWS wants R and S as two fixed-size big-endian halves, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), &ECDSA_SIG_free);
  if (!sig) {
    ERR_clear_error();
    return Fail(NewError("cannot sign the token"));
  }
  std::string raw(2 * kScalarBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kScalarBytes) != kScalarBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kScalarBytes, kScalarBytes) != kScalarBytes) {
    ERR_clear_error();
    return Fail(NewError("cannot sign the token"));
  }
  return raw;
}

std::string PrivateKey::PublicPoint() const {
  unsigned char point[1 + 2 * kScalarBytes];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(Key(pkey_), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                      &len) != 1) {
    ERR_clear_error();
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(point), len);
}

bool IsPEMText(std::string_view secret) {
  return stringutil::TrimASCIISpace(secret).starts_with("-----BEGIN ");
}

Result<std::shared_ptr<const PrivateKey>> DecodeSecret(std::string_view secret) {
  Result<std::string> text =
      IsPEMText(secret) ? Result<std::string>(std::string(stringutil::TrimASCIISpace(secret)))
                        : Base64Decode(secret);
  if (!text) return Fail(text.error());
  // Base64 of a PEM text reads as the text itself would.
  if (std::string_view t = stringutil::TrimASCIISpace(*text); t.size() != text->size()) {
    std::string trimmed(t);
    OPENSSL_cleanse(text->data(), text->size());
    *text = std::move(trimmed);
  }
  std::string pem;
  pem.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\\' && i + 1 < text->size() && (*text)[i + 1] == 'n') {
      pem += '\n';
      ++i;
    } else {
      pem += (*text)[i];
    }
  }
  Result<std::shared_ptr<const PrivateKey>> key = DecodePrivateKey(pem);
  // The decoded text is the private key: wipe the copies before they go.
  OPENSSL_cleanse(pem.data(), pem.size());
  OPENSSL_cleanse(text->data(), text->size());
  return key;
}

Result<std::shared_ptr<const PrivateKey>> DecodePrivateKey(std::string_view pem_text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())), &BIO_free);
  if (!bio) return Fail(NewError("could not decode private key"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // The first block of any type: its type is not checked.
  const int read = PEM_read_bio(bio.get(), &name, &header, &der, &der_len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (read != 1) {
    ERR_clear_error();
    return Fail(ErrNoPEMBlock);
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_guard(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  EVP_PKEY* pkey = nullptr;
  // SEC 1 ("EC PRIVATE KEY") is the EC key type's own DER structure.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "EC", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  const unsigned char* p = der;
  std::size_t left = static_cast<std::size_t>(der_len);
  const bool ok = IsSec1(der, der_len) && dctx != nullptr &&
                  OSSL_DECODER_from_data(dctx, &p, &left) == 1 && pkey;
  OSSL_DECODER_CTX_free(dctx);
  OPENSSL_cleanse(der, static_cast<std::size_t>(der_len));  // key material
  if (!ok) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return Fail(NewError("could not parse the EC private key (SEC 1)"));
  }
  // ES256 signs on P-256 only; another curve would fail every request.
  char group[64] = {0};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     &group_len) != 1 ||
      (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0)) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return Fail(NewError("the EC private key is not on the P-256 curve"));
  }
  // A damaged private part still decodes and signs, but its tokens do not
  // verify under the public key Coinbase holds: check that the two belong
  // together (the scalar in range, its point the public key given).
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr), &EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return Fail(NewError("the EC private key does not match its public key"));
  }
  return std::shared_ptr<const PrivateKey>(new PrivateKey(pkey));
}

Result<std::string> GenerateJWT(const PrivateKey& key, std::string_view key_name,
                                std::string_view method, std::string_view host_path,
                                std::string_view path, const Time& now) {
  Result<std::string> nonce = Nonce();
  if (!nonce) return Fail(nonce.error());
  nlohmann::ordered_json header = {
      {"alg", "ES256"}, {"kid", key_name}, {"nonce", std::move(*nonce)}, {"typ", "JWT"}};
  const int64_t nbf = now.Unix();
  nlohmann::ordered_json claims = {
      {"sub", key_name}, {"iss", kIssuer}, {"nbf", nbf}, {"exp", nbf + kTokenLifetime / kSecond}};
  if (!method.empty() && !host_path.empty() && !path.empty()) {
    claims["uri"] = std::string(method) + " " + std::string(host_path) + std::string(path);
  }
  std::string signing_input;
  try {
    signing_input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  } catch (const nlohmann::json::exception&) {
    // A key name that is not UTF-8.
    return Fail(NewError("cannot encode the token"));
  }
  Result<std::string> sig = key.Sign(signing_input);
  if (!sig) return Fail(sig.error());
  return signing_input + "." + Base64URLEncode(*sig);
}

}  // namespace qv::coinbase
