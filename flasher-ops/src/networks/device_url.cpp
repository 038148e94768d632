/*
 * Parses device addresses with libcurl's URL parser, reads their host and swaps it for another.
 * Copies of a DeviceUrl share one parser handle, freed with the last of them. with_host therefore
 * edits a duplicate and leaves the shared handle as parsed.
 */
#include "networks/device_url_internal.hpp"

#include <curl/curl.h>

#include "vexmora/base/text.hpp"

namespace vexmora::devices {

struct DeviceUrl::Handle {
  CURLU* url = curl_url();
  ~Handle() { curl_url_cleanup(url); }
};

namespace {

// libcurl allocates the text, so it is copied and then released with curl_free.
std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace

std::optional<DeviceUrl> DeviceUrl::parse(std::string_view text, bool any_scheme) {
  DeviceUrl out;
  out.handle_ = std::make_shared<Handle>();
  if (!out.handle_->url) return std::nullopt;
  // CURLU_GUESS_SCHEME is left out on purpose, so a bare "box.local" is refused.
  unsigned int flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
  if (curl_url_set(out.handle_->url, CURLUPART_URL, std::string(text).c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  auto scheme = get_part(out.handle_->url, CURLUPART_SCHEME, 0).value_or("");
  out.host_ = get_part(out.handle_->url, CURLUPART_HOST, 0).value_or("");
  if (scheme == "http" || scheme == "https") out.host_ = ascii_lowercase(out.host_);
  return out;
}

std::optional<std::string> DeviceUrl::with_host(std::string_view host) const {
  CURLU* copy = curl_url_dup(handle_->url);
  if (!copy) return std::nullopt;
  std::optional<std::string> out;
  // A refused host leaves out empty, and the duplicate is still freed below.
  if (curl_url_set(copy, CURLUPART_HOST, std::string(host).c_str(), 0) == CURLUE_OK)
    out = get_part(copy, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  curl_url_cleanup(copy);
  if (out)
    while (out->ends_with('/')) out->pop_back();
  return out;
}

}  // namespace vexmora::devices
