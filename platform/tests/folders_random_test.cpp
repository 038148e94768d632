/*
 * Checks where the application's folders are placed under different environments, and that random
 * hex strings have the right shape. The folder tests first set HOME and the XDG variables, then
 * compare the paths or error texts that the lookups return for that environment. The last test
 * needs no environment and only draws strings.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora_test/scoped_env.hpp"

using namespace vexmora;

namespace {

using EnvGuard = test::env::ScopedEnv;

const char* kVars[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

}  // namespace

TEST(Folders, UnderHomeWithoutOverrides) {
  EnvGuard env;
  env.set("HOME", "/tmp/home-x");
  for (auto v : kVars) env.set(v, std::nullopt);
  EXPECT_EQ(backups_dir().value(), "/tmp/home-x/.local/share/com.vexmora.flasher/backups");
  EXPECT_EQ(app_cache_dir().value(), "/tmp/home-x/.cache/com.vexmora.flasher");
  EXPECT_EQ(images_cache_dir().value(), "/tmp/home-x/.cache/com.vexmora.flasher/images");
  EXPECT_EQ(config_dir().value(), "/tmp/home-x/.config/com.vexmora.flasher");
  EXPECT_FALSE(std::filesystem::exists("/tmp/home-x"));  // nothing is created
}

TEST(Folders, XdgOverridesWinAndRelativeOnesAreIgnored) {
  EnvGuard env;
  env.set("HOME", "/tmp/home-y");
  env.set("XDG_DATA_HOME", "/srv/data");
  env.set("XDG_CACHE_HOME", "relative/cache");
  env.set("XDG_CONFIG_HOME", "/srv/conf");
  EXPECT_EQ(backups_dir().value(), "/srv/data/com.vexmora.flasher/backups");
  EXPECT_EQ(app_cache_dir().value(), "/tmp/home-y/.cache/com.vexmora.flasher");
  EXPECT_EQ(config_dir().value(), "/srv/conf/com.vexmora.flasher");
}

TEST(Folders, NoHomeGivesTheErrorTexts) {
  // An unset HOME and an empty one must give the same errors. These lookups do not fall back to
  // the user database, although home_dir() does for the same two values.
  for (auto home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard env;
    env.set("HOME", home);
    for (auto v : kVars) env.set(v, std::nullopt);
    EXPECT_EQ(backups_dir().error(), "This system has no data directory");
    EXPECT_EQ(app_cache_dir().error(), "This system has no cache directory");
    EXPECT_EQ(images_cache_dir().error(), "This system has no cache directory");
    EXPECT_EQ(config_dir().error(), "unknown path");
  }
}

TEST(Folders, HomeIsHomeElseTheUserDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::filesystem::path own = pw->pw_dir;
  struct Case {
    std::optional<std::string> home;
    std::filesystem::path want;
  };
  // Only an absolute HOME is taken as it stands; unset, empty and relative values all give the
  // folder from the user database.
  const Case cases[] = {
      {"/srv/somebody", "/srv/somebody"}, {std::nullopt, own}, {"", own}, {"relative/home", own}};
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", c.home);
    EXPECT_EQ(home_dir(), c.want) << c.home.value_or("<unset>");
  }
}

TEST(RandomHex, LengthsAlphabetAndDistinctValues) {
  EXPECT_EQ(random_hex(0), "");
  // Each random byte becomes two hex digits, so 4 bytes give 8 characters.
  EXPECT_EQ(random_hex(4).size(), 8u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = random_hex(8);
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  // With 64 random bits a string, 50 draws make 1225 pairs, so a chance repeat is practically
  // impossible and a smaller set means a broken source.
  EXPECT_EQ(seen.size(), 50u);
}
