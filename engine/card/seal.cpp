/*
 * Seals text with a keyed hash, and checks a seal by computing it afresh.
 */
#include "engine/card/seal.h"

#include <openssl/crypto.h>

#include "engine/card/sha256.h"

namespace salvor {

std::string seal_over(const platform::RootKey& key, std::string_view message) { return hmac_sha256_hex(key, message); }

bool seal_holds(const platform::RootKey& key, std::string_view message, std::string_view seal) {
    const std::string want = seal_over(key, message);
    // Length goes first: CRYPTO_memcmp would read past a shorter or empty seal.
    return seal.size() == want.size() && CRYPTO_memcmp(seal.data(), want.data(), want.size()) == 0;
}

}  // namespace salvor
