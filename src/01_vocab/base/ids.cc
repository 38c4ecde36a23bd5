/*
 * Builds sortable ids by packing time, machine, process and counter into 12 bytes and spelling
 * them out five bits at a time, and reads the time back from the leading characters. The machine
 * and process parts and the counter live in one state per process, set up on the first id and
 * shared by all threads. Random strings draw on the same secure source directly and need none of
 * that state.
 */
#include "01_vocab/base/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace qv {
namespace {

constexpr char kBase32Hex[] = "0123456789abcdefghijklmnopqrstuv";

std::array<uint8_t, 3> MachineID() {
  std::string seed;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, seed) && !seed.empty()) break;
  }
  if (seed.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) seed = host;
  }
  std::array<uint8_t, 3> id{};
  if (seed.empty()) {
    SecureRandomBytes(id.data(), id.size());
    return id;
  }
  // Hashing brings a seed of any length down to three bytes that stay the same across restarts,
  // unlike the random fallback above.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_sha256(), nullptr);
  id = {digest[0], digest[1], digest[2]};
  return id;
}

struct IDState {
  std::array<uint8_t, 3> machine = MachineID();
  uint16_t pid = static_cast<uint16_t>(getpid());
  std::atomic<uint32_t> counter{[] {
    uint32_t v = 0;
    SecureRandomBytes(&v, sizeof(v));
    return v;
  }()};
};

// Initialization of a function-local static is thread-safe, so concurrent first callers still
// share one counter.
IDState& SharedIDState() {
  static IDState state;
  return state;
}

int DecodeChar(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

}  // namespace

void SecureRandomBytes(void* buf, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    // The secure random source failing leaves nothing safe to do.
    std::abort();
  }
}

std::string NewSortableIDAt(const Time& t) {
  IDState& st = SharedIDState();
  uint32_t secs = static_cast<uint32_t>(t.Unix());
  // Relaxed order is enough, since only distinct values matter. The id keeps the low 24 bits, so
  // they repeat after 16,777,216 ids.
  uint32_t count = st.counter.fetch_add(1, std::memory_order_relaxed);
  uint8_t raw[12] = {
      static_cast<uint8_t>(secs >> 24),
      static_cast<uint8_t>(secs >> 16),
      static_cast<uint8_t>(secs >> 8),
      static_cast<uint8_t>(secs),
      st.machine[0],
      st.machine[1],
      st.machine[2],
      static_cast<uint8_t>(st.pid >> 8),
      static_cast<uint8_t>(st.pid),
      static_cast<uint8_t>(count >> 16),
      static_cast<uint8_t>(count >> 8),
      static_cast<uint8_t>(count),
  };
  // 96 bits in 5-bit groups, most significant first; the last group holds
  // the final bit padded with zeros.
  std::string out(20, '0');
  // Leading bytes 0x65 0xd3 are 01100101 11010011: the groups 01100 and 10111 give 12 and 23,
  // hence "cn". Bits 96 to 99 lie past the array and count as zero.
  int bit = 0;
  for (int i = 0; i < 20; i++) {
    int v = 0;
    for (int b = 0; b < 5; b++, bit++) {
      v <<= 1;
      if (bit < 96 && (raw[bit / 8] >> (7 - bit % 8) & 1)) v |= 1;
    }
    out[i] = kBase32Hex[v];
  }
  return out;
}

std::string NewSortableID() { return NewSortableIDAt(Now()); }

// The last character carries one real bit, so only '0' (0) and 'g' (16) can end an id.
bool IsSortableID(std::string_view text) {
  if (text.size() != 20) return false;
  for (char c : text) {
    if (DecodeChar(c) < 0) return false;
  }
  // The padding bits of the last character must be zero.
  return (DecodeChar(text[19]) & 0x0f) == 0;
}

Time SortableIDTime(std::string_view id) {
  if (!IsSortableID(id)) return Time();
  uint64_t v = 0;
  for (int i = 0; i < 7; i++) v = v << 5 | static_cast<uint64_t>(DecodeChar(id[i]));
  // 35 bits decoded; the first 32 are the seconds.
  return Time::FromUnix(static_cast<int64_t>(v >> 3));
}

std::string RandomAlphanumeric(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  // 256 % 62 is 8, so the limit is 248: bytes 0 to 247 hit each character exactly four times, and
  // 248 to 255 are skipped.
  constexpr unsigned kLimit = 256 - 256 % kSize;     // reject bytes above to avoid bias
  std::string out;
  out.reserve(n);
  uint8_t buf[64];
  while (out.size() < n) {
    SecureRandomBytes(buf, sizeof(buf));
    for (uint8_t b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kSize]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace qv
