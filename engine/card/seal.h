#pragma once
// Root's seals over what it records in her folders (session.json's card, index.json's entries): an HMAC
// under root's own key, which she can neither compute nor reuse for another text. Every seal is made and
// checked here, with one compare, under the key platform::read_root_key gives.
#include <optional>
#include <string>
#include <string_view>

#include "platform/rootstate.h"

namespace salvor {

// The seal of `message`, as 64 hex digits.
std::string seal_over(const platform::RootKey& key, std::string_view message);

// Whether `seal` is seal_over(key, message). Every byte is compared, whatever the first difference, so
// the time taken tells nothing of the seal.
bool seal_holds(const platform::RootKey& key, std::string_view message, std::string_view seal);

}  // namespace salvor
