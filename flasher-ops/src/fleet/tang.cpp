#include "vexmora/flasher-ops/fleet/tang.hpp"

#include <fmt/format.h>

#include "vexmora/base/text.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora {

Status check_tang_advertisement(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail("Tang advertisement is not JSON");
  const json::Value& adv = *value;
  auto is = [&](const char* key, auto test) {
    auto it = adv.find(key);
    return it != adv.end() && test(*it);
  };
  bool ok = adv.is_object() && is("payload", [](const json::Value& v) { return v.is_string(); }) &&
            (is("signature", [](const json::Value& v) { return v.is_string(); }) ||
             is("signatures", [](const json::Value& v) { return v.is_array() && !v.empty(); }));
  if (!ok) return fail("response is not a Tang advertisement (no payload/signatures)");
  return {};
}

Result<std::string> fetch_tang_adv(std::string_view url, std::chrono::milliseconds timeout) {
  std::string_view base = trim_unicode_whitespace(url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return fail("Tang URL must start with http:// or https://");
  }
  const std::string address = std::string(base) + "/adv";

  // Its own client: the whole exchange within the time limit, whatever the gaps. An
  // advertisement is a signed set of a few keys.
  http::Client client(
      {.read_timeout = std::nullopt, .total_timeout = timeout, .max_body = 64 * 1024});
  std::optional<long> status;
  std::string body;
  auto answer = client.stream(
      {.url = address},
      [&](const http::Response& head) {
        status = head.status;
        return head.success();
      },
      [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
      });
  if (!status) {
    std::string cause = answer ? "no answer" : answer.error().message;
    return fail(fmt::format("could not reach Tang at {}: {}", address, cause));
  }
  if (*status < 200 || *status > 299) {
    return fail(fmt::format("Tang returned {} for {}", http::status_text(*status), address));
  }
  if (!answer) return fail("reading Tang advertisement: " + answer.error().message);

  std::string text = utf8_lossy(body);
  if (auto checked = check_tang_advertisement(text); !checked) return fail(checked.error());
  return text;
}

}  // namespace vexmora
