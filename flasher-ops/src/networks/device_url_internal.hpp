#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A device's base address, parsed without guessing a scheme for it.
namespace vexmora::devices {

class DeviceUrl {
 public:
  // None unless text is an absolute address ("scheme://..."); any_scheme admits schemes the HTTP
  // client does not speak.
  static std::optional<DeviceUrl> parse(std::string_view text, bool any_scheme = false);

  // The host, domain names of http and https addresses in lower case; empty when it has none.
  const std::string& host() const { return host_; }
  // The same address with its host replaced, without the scheme's default port and with every
  // trailing "/" removed; none when the host is not accepted.
  std::optional<std::string> with_host(std::string_view host) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
  std::string host_;
};

}  // namespace vexmora::devices
