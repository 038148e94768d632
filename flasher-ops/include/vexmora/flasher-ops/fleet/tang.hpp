#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Whole-request limit for one advertisement fetch.
inline constexpr std::chrono::milliseconds kTangTimeout{8'000};

// The advertisement of the Tang server at url (trimmed, trailing "/" removed), fetched from
// "<url>/adv" with a client of its own and returned exactly as the server sent it.
[[nodiscard]] Result<std::string> fetch_tang_adv(std::string_view url,
                                                 std::chrono::milliseconds timeout = kTangTimeout);

// A JSON object with a text "payload" and a text "signature" or a non-empty "signatures" array,
// whose payload is a key set with a key for key exchange, signed (ES256/384/512) by every key in
// it meant for verifying.
[[nodiscard]] Status check_tang_advertisement(std::string_view text);

}  // namespace vexmora
