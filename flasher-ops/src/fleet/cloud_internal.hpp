#pragma once

// What only cloud.cpp and its tests use.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/fleet/cloud.hpp"
#include "vexmora/net/http.hpp"

namespace vexmora {

// A client for one call: only the whole-request limit, shared with nothing.
std::unique_ptr<http::Client> cloud_http_client();

// An answer whose head has come. The body is read only when the caller asked for it.
struct CloudAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the body could not be read to its end
};

// Sends the request and reads the body of a 2xx answer when read_body is set (and of every
// error answer). Fails with "could not reach Vexmora Cloud: ..." when no answer came.
[[nodiscard]] Result<CloudAnswer> send_to_cloud(const http::Client& client,
                                                const http::Request& request, bool read_body);

// An authorised call: the bearer token added, a blank token and a 401 answer turned into
// kCloudSignedOut, any other answer outside 2xx into read_cloud_error's text.
[[nodiscard]] Result<CloudAnswer> cloud_request(const http::Client& client, http::Request request,
                                                std::string_view token, bool read_body);

// "Vexmora Cloud returned <status>: <detail>", the detail from "message", else "error", else the
// whole body.
std::string read_cloud_error(const CloudAnswer& answer);

}  // namespace vexmora
