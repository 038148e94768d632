#pragma once

#include <string>

// What the Tang checks answer, as the user reads it.
namespace vexmora::test::tang {

inline const std::string kBadSignature =
    "Tang advertisement signature is not valid — the server's keys cannot be trusted";
inline const std::string kNoExchangeKey =
    "Tang advertisement has no key for key exchange (deriveKey)";
inline const std::string kNotAdvertisement =
    "response is not a Tang advertisement (no payload/signatures)";

}  // namespace vexmora::test::tang
