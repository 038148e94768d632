#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/record.hpp"

namespace vexmora::updater {

// The values built into this executable (build settings VEXMORA_UPDATER_ENDPOINT and
// VEXMORA_UPDATER_PUBKEY); either may be empty in a build that ships no updates. The endpoint
// is replaced at run time by the environment variable VEXMORA_FLASHER_UPDATER_ENDPOINT when it
// is set and not empty.
inline constexpr const char* kUpdaterEndpointEnv = "VEXMORA_FLASHER_UPDATER_ENDPOINT";
std::string_view compiled_in_endpoint();
std::string_view compiled_in_pubkey();

// The manifest's key for this build: "linux-" followed by the architecture ("linux-x86_64").
std::string_view platform_key();

// Update manifests and files come only over HTTPS, every redirect included; plain HTTP only from
// this computer, by the address's parsed host: 127.0.0.0/8, [::1] or the name localhost, which
// the tests use. The error names the address.
[[nodiscard]] Status check_update_address(std::string_view address);

// The trusted comment a release's signature must carry: "vexmora-flasher <version> <platform>",
// e.g. "vexmora-flasher 0.4.0 linux-x86_64".
std::string release_comment(std::string_view version, std::string_view target);

// The most a manifest may hold: a version, notes and a signed entry per platform take a few KiB.
inline constexpr std::size_t kManifestBodyLimit = 256 * 1024;
// The longest the manifest may take to arrive whole; the check runs again later.
inline constexpr std::chrono::seconds kManifestDeadline{30};
// The most an update may hold: the program is a few tens of MiB.
inline constexpr std::size_t kUpdatePackageLimit = std::size_t{512} * 1024 * 1024;

// The updater's own client: it follows no redirect by itself, so that each hop is checked first.
http::Client& updater_http_client();

struct UpdaterConfig {
  std::string endpoint{compiled_in_endpoint()};
  // A minisign public key: the key file's text in Base64, the text itself or its key line.
  std::string pubkey{compiled_in_pubkey()};
  std::string current_version;
  std::string target{platform_key()};
  // The file an update replaces; empty: the running executable.
  std::filesystem::path executable;
};

struct PlatformEntry {
  std::string url;
  std::string signature;
  static void describe(json::Fields<PlatformEntry>& f);
};

// The JSON the endpoint answers with.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  static void describe(json::Fields<Manifest>& f);
};

// An update that is newer than the running version.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of the new executable
  std::string signature;  // minisign signature text of that file (optionally Base64 as a whole)
};

// Picks this build's entry and compares the versions: nothing when the manifest's version is
// not newer by semantic-version precedence.
[[nodiscard]] Result<std::optional<Update>> offered_update(const Manifest& manifest,
                                                           std::string_view current_version,
                                                           std::string_view target);

// Fetches and reads the manifest from the endpoint.
[[nodiscard]] Result<std::optional<Update>> check(
    const UpdaterConfig& config, const http::Client& client = updater_http_client());

struct DownloadEvents {
  // Once, when the answer's head arrives: the length it announces, if any.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // For each piece of the file as it arrives.
  std::function<void(std::size_t chunk_length)> progress;
};

// The download events as the page takes them:
// {"event":"Started","data":{"contentLength":N or null}} and
// {"event":"Progress","data":{"chunkLength":N}}.
std::string started_event_json(std::optional<std::uint64_t> content_length);
std::string progress_event_json(std::size_t chunk_length);

// Downloads the update beside the executable, checks its signature against the configured key
// (the signed trusted comment must be release_comment of the offered version and this platform,
// and that version newer than the running one) and only then moves it over the executable in
// one rename. On any failure the executable is
// left as it was and the partial file is removed. Restarting is the caller's step.
[[nodiscard]] Status download_and_install(const UpdaterConfig& config, const Update& update,
                                          const DownloadEvents& events = {},
                                          const std::atomic<bool>* cancel = nullptr,
                                          const http::Client& client = updater_http_client());

}  // namespace vexmora::updater
