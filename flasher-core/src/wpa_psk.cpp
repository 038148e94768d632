/*
 * Turns an SSID and password into a Wi-Fi key, settling the empty and ready-made cases before the
 * costly hashing.
 */
#include "wpa_psk_internal.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {

std::optional<std::string> wpa_psk(std::string_view ssid, std::string_view password) {
  if (password.empty()) return std::nullopt;
  // A WPA passphrase has at most 63 characters, so 64 hex digits can't be one.
  if (password.size() == 64 &&
      std::all_of(password.begin(), password.end(), [](char c) { return is_ascii_hex_digit(c); })) {
    return ascii_lowercase(password);
  }
  std::array<unsigned char, 32> key{};
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(ssid.data()),
                                   static_cast<int>(ssid.size()), 4096, EVP_sha1(),
                                   static_cast<int>(key.size()), key.data());
  // OpenSSL returns 1 on success. Returning an absent key here instead would pass for an open
  // network.
  if (ok != 1) panic("PBKDF2-HMAC-SHA1 failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace vexmora
