#include <gtest/gtest.h>
#include <sodium.h>

#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/base/identity.hpp"
#include "vexmora/ui/page_assets.hpp"

namespace vexmora::app {
namespace {

TEST(Context, MainWindowIdentityAndPackage) {
  auto context = generate_context(nullptr);
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& main = context.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Vexmora Flasher");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1000, 680));
  EXPECT_EQ(main.min_width, 900);
  EXPECT_EQ(main.min_height, 620);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_EQ(main.theme, desktop::Theme::Dark);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable &&
              main.decorations && main.visible && main.focus && main.bridge);
  EXPECT_EQ(context.config.identifier, kAppIdentifier);
  EXPECT_EQ(context.config.product_name, "Vexmora Flasher");
  EXPECT_EQ(context.package.version.to_string(), "0.3.10");
  EXPECT_EQ(context.package.short_name, "vexmora-flasher");
  EXPECT_FALSE(context.config.csp.has_value());
  EXPECT_EQ(context.page_scripts.size(), 6u);
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
}

TEST(Context, UpdaterEndpointAndKeyForm) {
  auto context = generate_context(nullptr);
  ASSERT_EQ(context.config.updater.endpoints.size(), 1u);
  const auto& endpoint = context.config.updater.endpoints[0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/flasher/latest.json"));
  EXPECT_EQ(endpoint.find('{'), std::string::npos);

  const auto& key = context.config.updater.pubkey;
  ASSERT_EQ(key.size(), 152u);
  ASSERT_GE(sodium_init(), 0);
  std::string file(key.size(), '\0');
  size_t len = 0;
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(),
                        key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  file.resize(len);
  auto nl = file.find('\n');
  ASSERT_EQ(nl, 55u);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  std::string line = file.substr(nl + 1);
  ASSERT_EQ(line.size(), 57u);
  ASSERT_EQ(line.back(), '\n');
  unsigned char raw[64];
  size_t raw_len = 0;
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), 56, nullptr, &raw_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(raw_len, 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
}

}  // namespace
}  // namespace vexmora::app
