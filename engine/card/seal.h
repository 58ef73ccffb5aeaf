#pragma once
// Root's seals over what it records in her folders (session.json's card, index.json's entries): an HMAC
// under root's own key, which she can neither compute nor reuse for another text. Every seal is made and
// checked here, with one key lookup and one compare.
#include <optional>
#include <string>
#include <string_view>

#include "platform/rootstate.h"

namespace salvor {

// Root's sealing key, read (made when `create` and missing) with root's rights whatever identity the
// engine acts with now; nothing when the engine is not root.
std::optional<platform::RootKey> root_seal_key(bool create);

// The seal of `message`, as 64 hex digits.
std::string seal_over(const platform::RootKey& key, std::string_view message);

// Whether `seal` is seal_over(key, message). Every byte is compared, whatever the first difference, so
// the time taken tells nothing of the seal.
bool seal_holds(const platform::RootKey& key, std::string_view message, std::string_view seal);

}  // namespace salvor
