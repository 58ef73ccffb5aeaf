#include "engine/card/seal.h"

#include <openssl/crypto.h>

#include "engine/card/sha256.h"
#include "platform/asuser.h"

namespace salvor {

std::optional<platform::RootKey> root_seal_key(bool create) {
    const platform::ActingAsRoot root;
    return platform::root_key(create);
}

std::string seal_over(const platform::RootKey& key, std::string_view message) { return hmac_sha256_hex(key, message); }

bool seal_holds(const platform::RootKey& key, std::string_view message, std::string_view seal) {
    const std::string want = seal_over(key, message);
    return seal.size() == want.size() && CRYPTO_memcmp(seal.data(), want.data(), want.size()) == 0;
}

}  // namespace salvor
