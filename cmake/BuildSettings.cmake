# Every build setting of the application, in one place. Each is a CMake cache variable (-D... on
# the first configure) and reaches the code only through the generated
# <build>/generated/vexmora/build_settings.hpp; the README's build settings table lists the same
# names.

# Where updates are looked for and the key they must be signed with (the minisign public key
# file in Base64); an empty key ships no updates.
set(VEXMORA_UPDATER_ENDPOINT "https://downloads.vexmora.com/flasher/latest.json" CACHE STRING "Update manifest address")
set(VEXMORA_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0M0QzAzNjExNzU1OTIxQQpSV1Fha2xVWFlRTk1mQkpkeExoVGhrcjlmbnZCNXorcGtUUE5FbXVnYkd1QUptSW95UXJpWjMrWAo=" CACHE STRING "Update signing public key (minisign public key file, Base64)")

# The USB road. The loader digests have no default: with none set, no loader is ever sent to a
# board.
set(VEXMORA_USB_LOADER_BASE_URL
    "https://raw.githubusercontent.com/radxa/rkbin/69de99907a4b51e4012c704502d234ea3c0f0423/bin/rk35"
    CACHE STRING "Address of the folder of Rockchip loader files")
set(VEXMORA_RK356X_LOADER_SHA256 "" CACHE STRING "SHA-256 of rk356x_spl_loader_v1.25.114.bin")
set(VEXMORA_RK3588_LOADER_SHA256 "" CACHE STRING "SHA-256 of rk3588_spl_loader_v1.22.114.bin")
set(VEXMORA_USB_BULK_TIMEOUT_MS 30000 CACHE STRING "Time limit of one USB bulk transfer, in ms")

# Base address of the cloud API (no path); VEXMORA_API_URL replaces it at run time.
set(VEXMORA_CLOUD_API_URL "https://api.vexmora.com" CACHE STRING "Cloud API base address")

# The trusted roots compiled in (net/CMakeLists.txt): a PEM bundle, or a folder whose .crt files
# are joined at build time. The default is Debian's Mozilla set as ca-certificates ships it, not
# the merged /etc/ssl/certs/ca-certificates.crt, which also holds the CAs this machine's
# administrator added: a package built here must not trust those on every user's computer.
# A build folder configured before carries the old default (the merged bundle, with the old type
# and help text) in its cache: it takes the new default, once. A bundle named on the command line
# is kept.
get_property(ca_type CACHE VEXMORA_CA_BUNDLE PROPERTY TYPE)
get_property(ca_help CACHE VEXMORA_CA_BUNDLE PROPERTY HELPSTRING)
if(ca_type STREQUAL "FILEPATH" AND ca_help STREQUAL "PEM bundle of trusted roots"
   AND VEXMORA_CA_BUNDLE STREQUAL "/etc/ssl/certs/ca-certificates.crt")
  message(STATUS "VEXMORA_CA_BUNDLE: the merged bundle was the old default; taking Debian's "
                 "Mozilla set (name a bundle with -DVEXMORA_CA_BUNDLE=... to keep one)")
  unset(VEXMORA_CA_BUNDLE CACHE)
endif()
set(VEXMORA_CA_BUNDLE "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Trusted roots: a PEM bundle, or a folder of .crt files")

# Where usage events go (scheme and host of the analytics service; VEXMORA_FLASHER_TELEMETRY_HOST
# replaces it at run time) and the project key sent with every batch.
set(VEXMORA_TELEMETRY_HOST "https://us.i.posthog.com" CACHE STRING "Analytics service address")
set(VEXMORA_TELEMETRY_API_KEY "phc_000000000000000000000000000000000000000000" CACHE STRING "Analytics project key")

# The Tailscale API (scheme and host) and its admin console's key settings page, quoted when the
# API refuses a token.
set(VEXMORA_TAILSCALE_API_URL "https://api.tailscale.com" CACHE STRING "Tailscale API base address")
set(VEXMORA_TAILSCALE_KEYS_PAGE "https://login.tailscale.com/admin/settings/keys" CACHE STRING
    "Tailscale admin console key settings page")

# The root-owned file whose presence admits loop devices as targets (drive tests).
set(VEXMORA_LOOP_SWITCH_FILE "/etc/vexmora-flasher/allow-loop-devices" CACHE STRING
    "File whose presence (root-owned, not writable by others) admits loop devices as targets")

if(NOT VEXMORA_USB_BULK_TIMEOUT_MS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "VEXMORA_USB_BULK_TIMEOUT_MS must be a positive number of milliseconds")
endif()
foreach(digest VEXMORA_RK356X_LOADER_SHA256 VEXMORA_RK3588_LOADER_SHA256)
  string(TOLOWER "${${digest}}" ${digest}_LOWER)
  if(NOT ${digest}_LOWER MATCHES "^([0-9a-f]{64})?$")
    message(FATAL_ERROR "${digest} must be empty or 64 hexadecimal digits")
  endif()
endforeach()

# Texts go into C++ string literals.
foreach(text VEXMORA_UPDATER_ENDPOINT VEXMORA_UPDATER_PUBKEY VEXMORA_USB_LOADER_BASE_URL
             VEXMORA_CLOUD_API_URL VEXMORA_CA_BUNDLE VEXMORA_TELEMETRY_HOST
             VEXMORA_TELEMETRY_API_KEY VEXMORA_LOOP_SWITCH_FILE
             VEXMORA_TAILSCALE_API_URL VEXMORA_TAILSCALE_KEYS_PAGE)
  string(REPLACE "\\" "\\\\" ${text}_LITERAL "${${text}}")
  string(REPLACE "\"" "\\\"" ${text}_LITERAL "${${text}_LITERAL}")
endforeach()

set(VEXMORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${VEXMORA_GENERATED_DIR}/vexmora/build_settings.hpp @ONLY)
