#include "wpa_psk_internal.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "vexmora/base/panic.hpp"

namespace vexmora {

std::optional<std::string> wpa_psk(std::string_view ssid, std::string_view password) {
  if (password.empty()) return std::nullopt;
  if (password.size() == 64 && std::all_of(password.begin(), password.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    std::string key(password);
    std::transform(key.begin(), key.end(), key.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return key;
  }
  std::array<unsigned char, 32> key{};
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(ssid.data()),
                                   static_cast<int>(ssid.size()), 4096, EVP_sha1(),
                                   static_cast<int>(key.size()), key.data());
  if (ok != 1) panic("PBKDF2-HMAC-SHA1 failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace vexmora
