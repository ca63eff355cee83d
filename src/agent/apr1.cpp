/*
 * Computes Apache "$apr1$" MD5-crypt hashes, plus the random salts and hex tokens used with them.
 * apr1CryptWithSalt takes one Md5 object through three stages: an alternate digest, the initial
 * digest, then 1000 rounds. It then encodes the final 16 bytes with appendCrypt64. Md5 keeps any
 * OpenSSL failure, so a single check at the end is enough. apr1Crypt pairs the hash with an
 * 8-character salt from apr1RandomSalt, which, like randomToken, draws its bytes through
 * randomBytes.
 */
#include "agent/apr1.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::agent {

namespace {

constexpr std::string_view kApr1Magic = "$apr1$";
constexpr std::size_t kMaxSaltBytes = 8;
constexpr int kRounds = 1000;

using Digest = std::array<unsigned char, 16>;

// One MD5 computation after another on a single reusable context. Any
// OpenSSL failure sticks in ok(), so a caller checks once at the end.
class Md5 {
 public:
  // If allocation fails, ok_ starts false and every later step is skipped.
  Md5() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { ok_ = ctx_ != nullptr; }

  void begin() { ok_ = ok_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1; }
  void add(std::string_view data) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  void add(const unsigned char* data, std::size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  }
  void add(const Digest& d) { add(d.data(), d.size()); }
  Digest finish() {
    Digest d{};
    unsigned int n = 0;
    // The length check also fails any digest that is not exactly 16 bytes.
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), d.data(), &n) == 1 && n == d.size();
    return d;
  }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Writes the low 6*count bits of v, least significant first.
void appendCrypt64(std::string& out, unsigned long v, int count) {
  for (int i = 0; i < count; ++i) {
    out += kCryptAlphabet[v & 0x3F];
    v >>= 6;
  }
}

// The most recent OpenSSL error as text, with the call that failed.
Error openSslError(std::string_view call) {
  // Takes the first queued code and clears the rest, so a later failure does not report a stale
  // error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::msg(std::string(call) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::msg(std::string(call) + ": " + buf);
}

Result<std::string> randomBytes(std::size_t n) {
  std::string bytes;
  try {
    bytes.resize(n);
  } catch (const std::exception& e) {  // an absurd n: no memory for it
    return Error::msg(std::string("random bytes: ") + e.what());
  }
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so a huge request is filled in pieces of at most INT_MAX
    // bytes.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done), chunk) != 1) {
      return openSslError("RAND_bytes");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return bytes;
}

}  // namespace

std::string apr1CryptWithSalt(std::string_view password, std::string_view salt) {
  // Only 8 salt bytes count: "abcdefghij" hashes and prints as "abcdefgh".
  salt = salt.substr(0, kMaxSaltBytes);
  Md5 md5;

  md5.begin();
  md5.add(password);
  md5.add(salt);
  md5.add(password);
  Digest alternate = md5.finish();

  md5.begin();
  md5.add(password);
  md5.add(kApr1Magic);
  md5.add(salt);
  // Repeats the alternate digest to cover the password's length: a 20-byte password adds all 16
  // bytes, then 4 more.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16)) {
    md5.add(alternate.data(), std::min<std::size_t>(left, 16));
  }
  static const unsigned char kZero = 0;
  // Walks the length's bits from the lowest up. Length 5 (binary 101) adds a zero byte, then the
  // password's first byte, then a zero byte. An empty password adds nothing.
  for (std::size_t bits = password.size(); bits != 0; bits >>= 1) {
    if (bits & 1) {
      md5.add(&kZero, 1);
    } else {
      md5.add(password.substr(0, 1));
    }
  }
  Digest digest = md5.finish();

  // The rounds exist to make guessing slow; their order is the scheme's.
  for (int round = 0; round < kRounds; ++round) {
    // Each round mixes the previous digest, salt and password in an order set by the round's
    // parity and whether it is a multiple of 3 or 7. Round 0 adds only the digest, then the
    // password.
    md5.begin();
    if (round & 1) {
      md5.add(password);
    } else {
      md5.add(digest);
    }
    if (round % 3 != 0) md5.add(salt);
    if (round % 7 != 0) md5.add(password);
    if (round & 1) {
      md5.add(digest);
    } else {
      md5.add(password);
    }
    digest = md5.finish();
  }
  if (!md5.ok()) return "";

  std::string out;
  // Room for the magic, the salt, the "$" and the 22 encoded characters.
  out.reserve(kApr1Magic.size() + salt.size() + 1 + 22);
  out += kApr1Magic;
  out += salt;
  out += '$';
  // Packs three digest bytes into 24 bits and writes them as four 6-bit characters. The byte order
  // of the five triples is fixed by the scheme.
  auto triple = [&](int a, int b, int c) {
    unsigned long v = (static_cast<unsigned long>(digest[a]) << 16) |
                      (static_cast<unsigned long>(digest[b]) << 8) | digest[c];
    appendCrypt64(out, v, 4);
  };
  triple(0, 6, 12);
  triple(1, 7, 13);
  triple(2, 8, 14);
  triple(3, 9, 15);
  triple(4, 10, 5);
  // The last byte fills two characters (12 bits), whose top 4 bits are always zero.
  appendCrypt64(out, digest[11], 2);
  return out;
}

Result<std::string> apr1RandomSalt(std::int64_t n) {
  // Zero or a negative n gives an empty salt, not an error.
  if (n <= 0) return std::string();
  Result<std::string> bytes = randomBytes(static_cast<std::size_t>(n));
  if (!bytes.ok()) return bytes.error().wrap("生成随机盐失败: ");
  std::string salt = std::move(bytes).value();
  // 64 divides 256, so masking to 6 bits keeps every alphabet character equally likely.
  for (char& c : salt) c = kCryptAlphabet[static_cast<unsigned char>(c) & 0x3F];
  return salt;
}

Result<std::string> apr1Crypt(std::string_view password) {
  // Eight characters, the most apr1CryptWithSalt keeps.
  Result<std::string> salt = apr1RandomSalt(8);
  if (!salt.ok()) return salt.error();
  std::string hash = apr1CryptWithSalt(password, *salt);
  if (hash.empty()) return Error::msg("MD5 digest unavailable");
  return hash;
}

Result<std::string> randomToken() {
  Result<std::string> bytes = randomBytes(32);
  if (!bytes.ok()) return bytes.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (char c : *bytes) {
    auto b = static_cast<unsigned char>(c);
    // High nibble first: byte 0xA7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

}  // namespace vesk::agent
