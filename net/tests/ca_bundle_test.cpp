#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/build_settings.hpp"
#include "vexmora/net/http.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The roots compiled in are the .crt files that ca-certificates ships as Debian's Mozilla set,
// no more: the merged /etc/ssl/certs bundle would add the CAs this machine's administrator
// trusts. A build given another VEXMORA_CA_BUNDLE departs from that set, and fails here by design.
TEST(CompiledInRoots, AreDebiansMozillaSet) {
  const fs::path folder("/usr/share/ca-certificates/mozilla");
  ASSERT_TRUE(fs::is_directory(folder)) << "ca-certificates is not installed";
  SCOPED_TRACE(fmt::format("built with VEXMORA_CA_BUNDLE={}", build::kCaBundle));
  const std::string_view compiled = http::compiled_in_ca_bundle();
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".crt") continue;
    ++files;
    std::string pem = read_file_text(entry.path()).value_or(std::string());
    EXPECT_NE(compiled.find(pem.substr(0, pem.find_last_not_of('\n') + 1)), std::string_view::npos)
        << entry.path() << " is not compiled in";
  }
  EXPECT_GT(files, 100u) << folder;
  EXPECT_EQ(count_of(compiled, "-----BEGIN CERTIFICATE-----"), files);
  EXPECT_EQ(count_of(compiled, "-----END CERTIFICATE-----"), files);
}

}  // namespace
}  // namespace vexmora
