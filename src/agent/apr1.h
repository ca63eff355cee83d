// Password hashes in Apache's "$apr1$" MD5-crypt scheme, as nginx and
// htpasswd verify them, and the random salts and tokens behind basic-auth
// credentials. Random material comes only from OpenSSL's CSPRNG.
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::agent {

// The 64-character crypt alphabet; a salt byte's low 6 bits index it.
inline constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The deterministic hash "$apr1$" + salt + "$" + 22 digest characters. Only
// the first 8 bytes of salt are used (and written). Returns the empty string
// only if OpenSSL cannot provide MD5 at all (a FIPS-only build).
std::string apr1CryptWithSalt(std::string_view password, std::string_view salt);

// n salt characters from the crypt alphabet, drawn from the CSPRNG.
Result<std::string> apr1RandomSalt(std::int64_t n);

// The hash of password under a fresh 8-character random salt.
Result<std::string> apr1Crypt(std::string_view password);

// 64 lowercase hexadecimal characters from 32 random bytes.
Result<std::string> randomToken();

}  // namespace vesk::agent
