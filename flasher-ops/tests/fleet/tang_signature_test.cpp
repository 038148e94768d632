#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fleet/tang_texts.hpp"
#include "vexmora/base/base64.hpp"
#include "vexmora/flasher-ops/fleet/tang.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using test::shell::q;
using test::shell::run;

using test::files::read_text;
using test::tang::kBadSignature;
using test::tang::kNoExchangeKey;
using test::tang::kNotAdvertisement;

std::string text_of(const json::Value& v,
                    json::Writer::Style style = json::Writer::Style::compact) {
  json::Writer w(style);
  w.value(v);
  return w.take();
}

std::string base64url(std::string_view bytes) {
  std::string b = base64_encode(bytes);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

// Keys and advertisements made by Debian's own Tang tools: tangd-keygen for a server's keys,
// tangd itself (fed one request on standard input) for its advertisement, jose for the rest.
class Advertisements : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* server : {"a", "b"}) {
      fs::create_directory(dir_ / server);
      ASSERT_EQ(run("/usr/libexec/tangd-keygen " + q(dir_ / server)).status, 0);
    }
  }

  // What the server in folder `server` answers to GET /adv.
  std::string served(const char* server) {
    auto r = run("printf 'GET /adv HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n' | /usr/libexec/tangd " +
                 q(dir_ / server) + " 2>/dev/null");
    std::size_t body = r.output.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos) << r.output;
    return body == std::string::npos ? "" : r.output.substr(body + 4);
  }

  // The key set of `server`'s verify key only, signed by that key.
  std::string signed_without_exchange_key(const char* server) {
    auto key = run("grep -l verify " + q(dir_ / server) + "/*.jwk | head -n 1");
    std::string jwk = key.output.substr(0, key.output.find('\n'));
    auto made = run("jose jwk pub -s -i " + q(jwk) + " -o " + q(dir_ / "set.jwks") +
                    " && jose jws sig -I " + q(dir_ / "set.jwks") + " -k " + q(jwk) + " -o " +
                    q(dir_ / "keyless.jws"));
    EXPECT_EQ(made.status, 0) << made.output;
    return read_text(dir_ / "keyless.jws");
  }

  // Whether clevis, as the device runs it at first boot, would bind to this advertisement.
  bool clevis_accepts(const std::string& adv) {
    std::ofstream(dir_ / "adv.json") << adv;
    std::string config =
        R"({"url":"http://tang.invalid","adv":")" + (dir_ / "adv.json").string() + R"("})";
    return run("echo secret | clevis encrypt tang '" + config + "' >/dev/null").status == 0;
  }

  test::files::TempDir dir_{"vexmora-tang-adv"};
};

TEST_F(Advertisements, OnlyWhatClevisWouldBindToIsAccepted) {
  const std::string real = served("a");
  const json::Value a = *json::parse(real);
  const json::Value b = *json::parse(served("b"));

  // Whatever form the server signs in (flattened or general), the signature members of `from`.
  auto with_signatures_of = [](json::Value adv, const json::Value& from) {
    for (const char* key : {"protected", "signature", "signatures"}) {
      adv.erase(key);
      if (from.contains(key)) adv[key] = from.at(key);
    }
    return adv;
  };
  // A's key set under B's signatures.
  json::Value foreign = with_signatures_of(a, b);
  // A's signatures over a key set with one key dropped.
  json::Value tampered = a;
  json::Value keys = *json::parse(*base64_decode([&] {
    std::string p = a.at("payload");
    for (char& c : p) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (p.size() % 4) p.push_back('=');
    return p;
  }()));
  keys["keys"].erase(keys["keys"].begin());
  tampered["payload"] = base64url(text_of(keys));
  json::Value unsigned_adv = with_signatures_of(a, json::Value::object());
  unsigned_adv["signatures"] = json::Value::array();
  // The real answer with other spacing: signatures cover the payload text, not the layout.
  std::string spaced = text_of(a, json::Writer::Style::indented);

  struct Case {
    const char* name;
    std::string adv;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"tangd's own", real, ""},
      {"re-spaced", spaced, ""},
      {"flattened, no exchange key", signed_without_exchange_key("a"), kNoExchangeKey},
      {"signed by another server", text_of(foreign), kBadSignature},
      {"payload changed", text_of(tampered), kBadSignature},
      {"no signatures", text_of(unsigned_adv), kNotAdvertisement},
  };
  const bool have_clevis = run("command -v clevis").status == 0;
  for (const auto& c : cases) {
    auto checked = check_tang_advertisement(c.adv);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.name;
    if (have_clevis) {
      EXPECT_EQ(clevis_accepts(c.adv), c.error.empty()) << c.name;
    }
  }
  if (!have_clevis) GTEST_SKIP() << "clevis is not installed: only our own check was run";
}

}  // namespace
}  // namespace vexmora
