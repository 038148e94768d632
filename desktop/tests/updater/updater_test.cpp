/*
 * Drives the updater from manifest to installed executable against servers on this computer. The
 * fixture makes two minisign key pairs, an artefact and an old executable in a temporary folder; a
 * test then sets the manifest and files on the server, calls check, and passes the offered update
 * to download_and_install. Other tests build the update by hand to reach the install step with a
 * chosen fault. Refusals are judged by their error text and, where an install was tried, by a
 * folder that still holds only the old executable.
 */
#include "vexmora/desktop/updater/updater.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora/base/base64.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/desktop/updater/minisign.hpp"
#include "vexmora/platform/random.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/local_ca.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

using test::files::read_text;
using test::files::write_text;

// A failed assertion leaves only this helper, not the test that called it. Input comes from
// /dev/null so that a command asking a question cannot hang the run.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
}

// The result includes the surrounding quotes. A signature of several lines becomes one JSON
// string, each line break written as a backslash and an n. Characters outside the five listed are
// copied as they are.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Serves a manifest and artefacts that a test sets, on 127.0.0.1.
class UpdateServer {
 public:
  explicit UpdateServer(std::optional<test::loopback::TlsFiles> tls = std::nullopt) : server_(tls) {
    using test::loopback::Request;
    using test::loopback::Response;
    // The handlers capture this object and read its state at request time, so a test can change
    // the manifest between two checks. They take the same lock as the setters.
    server_.route("GET", "/latest.json", [this](const Request&) {
      std::lock_guard lock(mu_);
      return Response::json(manifest_, manifest_status_);
    });
    server_.route_prefix("GET", "/files/", [this](const Request& req) {
      std::lock_guard lock(mu_);
      // Seven is the length of "/files/", so "/files/flipped" looks up "flipped". An unknown name
      // gives a 404, which the missing-file case relies on.
      auto it = files_.find(percent_decode(req.path.substr(7)));
      if (it == files_.end()) return Response::with_status(404);
      return Response::text(it->second, 200, "application/octet-stream");
    });
    // The same files without a length: sent in chunks of 64 KiB.
    server_.route_prefix("GET", "/chunked/", [this](const Request& req) {
      std::lock_guard lock(mu_);
      // Here an unknown name makes at() throw, so a test must call set_file first.
      Response res = Response::text(files_.at(percent_decode(req.path.substr(9))), 200,
                                    "application/octet-stream");
      res.framing = Response::Framing::Chunked;
      return res;
    });
    // A manifest of 600 MiB, its length declared or not (chunked, without end); the bytes
    // produced are counted.
    server_.route_prefix("GET", "/huge/", [this](const Request& req) {
      auto count = [this](std::uint64_t offset) {
        std::string piece(64 * 1024, ' ');
        // The offset is where this piece starts, so the counter holds the end of the latest piece
        // and not a sum over requests.
        huge_sent_.store(offset + piece.size());
        return piece;
      };
      // The shift gives 629,145,600 bytes. Without a length the answer goes on until the client
      // stops reading.
      return Response::generated(
          req.path == "/huge/declared" ? std::optional<std::uint64_t>(600u << 20) : std::nullopt,
          count);
    });
    // A redirect to wherever the test says.
    server_.route_prefix("GET", "/moved/", [this](const Request& req) {
      std::lock_guard lock(mu_);
      // The target is sent as the test gave it, either a full address or a path on this server.
      return Response::redirect(redirects_.at(percent_decode(req.path.substr(7))), 302);
    });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  void set_manifest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  void set_redirect(const std::string& name, std::string location) {
    std::lock_guard lock(mu_);
    redirects_[name] = std::move(location);
  }
  void set_file(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(body);
  }
  // Atomic, so it can be read while a response is still being produced.
  std::uint64_t huge_sent() const { return huge_sent_.load(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  std::mutex mu_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::atomic<std::uint64_t> huge_sent_{0};
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vexmora-updater");
    keys_ = dir_ / "keys";
    install_ = dir_ / "install";
    fs::create_directories(keys_);
    fs::create_directories(install_);
    // The config accepts only the release key. The other pair makes well-formed signatures from
    // the wrong signer.
    for (const char* name : {"release", "other"}) {
      // The -W switch leaves out the password, or signing would stop to ask for one.
      run(fmt::format("minisign -G -W -f -p {0}/{1}.pub -s {0}/{1}.key", keys_.string(), name));
    }
    // A stand-in executable: a script that says which version it is, then bytes it never reads.
    std::string tail(300'000, '\0');
    // At 300,000 bytes the download is expected to arrive in several pieces, which the progress
    // checks need.
    fill_random({reinterpret_cast<unsigned char*>(tail.data()), tail.size()});
    artefact_ = "#!/bin/sh\necho 0.4.0\nexit 0\n" + tail;
    write_text(keys_ / "artefact", artefact_);
    old_ = "#!/bin/sh\necho 0.3.10\n";
    exe_ = install_ / "vexmora-flasher";
    test::files::write_executable(exe_, old_, fs::perms(0755));
    server_.set_file("vexmora-flasher", artefact_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Signs the artefact with a key pair as a release does, its trusted comment naming the
  // release; extra minisign switches such as "-l".
  std::string sign(const char* key = "release", const std::string& extra = "",
                   const std::string& comment = "vexmora-flasher 0.4.0 linux-x86_64") {
    // Calls share one signature file but return its text, so earlier results stay usable. With an
    // empty comment the -t switch is left out, and minisign writes a default that begins with a
    // timestamp.
    fs::path sig = keys_ / "artefact.minisig";
    std::string trusted = comment.empty() ? "" : fmt::format("-t '{}'", comment);
    run(fmt::format("minisign -S {} {} -s {}/{}.key -m {}/artefact -x {}", extra, trusted,
                    keys_.string(), key, keys_.string(), sig.string()));
    return read_text(sig);
  }

  updater::UpdaterConfig config() const {
    // The key is the whole public key file in base64, comment line included, and not the bare key
    // line.
    return {.endpoint = server_.url("/latest.json"),
            .pubkey = base64_encode(read_text(keys_ / "release.pub")),
            .current_version = "0.3.10",
            .executable = exe_};
  }

  std::string platforms_manifest(const std::string& version, const std::string& url,
                                 const std::string& signature) const {
    // Doubled braces print as single ones. The address and signature bring their own quotes from
    // json_string, so their places have none, while the version is put between quotes unescaped.
    // The windows-x86_64 entry holds useless values, so picking the wrong platform would show.
    return fmt::format(
        R"({{"version":"{}","notes":"Faster writes","pub_date":"2026-12-01T10:00:00Z",)"
        R"("platforms":{{"windows-x86_64":{{"url":"x","signature":"y"}},)"
        R"("linux-x86_64":{{"url":{},"signature":{}}}}}}})",
        version, json_string(url), json_string(signature));
  }

  updater::Update update_for(const std::string& url, const std::string& signature) const {
    // An offer made without asking check. Its version agrees with the default comment of sign, so
    // a refusal comes from whatever else the test has altered.
    return {.current_version = "0.3.10", .version = "0.4.0", .url = url, .signature = signature};
  }

  // Only the executable is left in its folder, unchanged.
  void expect_untouched() const {
    // The listing below must be exactly one name, so a partial download left beside the executable
    // fails the test as well.
    EXPECT_EQ(read_text(exe_), old_);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_)) names.push_back(e.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("vexmora-flasher"));
  }

  fs::path dir_, keys_, install_, exe_;
  std::string artefact_, old_;
  UpdateServer server_;
};

TEST_F(UpdaterTest, NewerSignedUpdateIsCheckedDownloadedAndInstalled) {
  // The manifest and the signed comments name this platform, so the test cannot pass on another.
  ASSERT_EQ(updater::platform_key(), "linux-x86_64");
  server_.set_manifest(
      platforms_manifest("0.4.0", server_.url("/files/vexmora-flasher"), base64_encode(sign())));
  auto offered = updater::check(config());
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  const updater::Update& update = **offered;
  EXPECT_EQ(update.version, "0.4.0");
  EXPECT_EQ(update.current_version, "0.3.10");
  EXPECT_EQ(update.notes, "Faster writes");
  EXPECT_EQ(update.pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(update.url, server_.url("/files/vexmora-flasher"));

  // A vector and not a single value, so that a second started call would show.
  std::vector<std::optional<std::uint64_t>> started;
  std::uint64_t received = 0;
  std::size_t pieces = 0;
  auto ok =
      updater::download_and_install(config(), update,
                                    {.started = [&](auto length) { started.push_back(length); },
                                     .progress =
                                         [&](std::size_t n) {
                                           received += n;
                                           ++pieces;
                                         }});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(started, (std::vector<std::optional<std::uint64_t>>{artefact_.size()}));
  // The pieces add up to the file: progress gets the size of each piece, not a running total.
  EXPECT_EQ(received, artefact_.size());
  EXPECT_GT(pieces, 1u);

  EXPECT_EQ(read_text(exe_), artefact_);
  struct stat st{};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The new file has to be executable like the one it replaces. The mask also compares the setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A single entry means that no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 1);
  // The new file is the one that runs.
  EXPECT_EQ(test::shell::run(exe_.string(), test::shell::Stderr::to_log).output, "0.4.0\n");
}

TEST_F(UpdaterTest, LegacySignatureAsPlainTextFromTopLevelUrlWithoutLength) {
  // The -l switch signs the file itself rather than its hash. The comment has to say 1.0.0,
  // because the install compares it with the version offered.
  std::string sig = sign("release", "-l", "vexmora-flasher 1.0.0 linux-x86_64");
  server_.set_manifest(fmt::format(R"({{"version":"1.0.0","url":{},"signature":{}}})",
                                   json_string(server_.url("/chunked/vexmora-flasher")),
                                   json_string(sig)));
  auto offered = updater::check(config());
  ASSERT_TRUE(offered && offered->has_value()) << (offered ? "none" : offered.error());
  std::vector<std::optional<std::uint64_t>> started;
  auto ok = updater::download_and_install(
      config(), **offered, {.started = [&](auto length) { started.push_back(length); }});
  ASSERT_TRUE(ok) << ok.error();
  // A chunked answer declares no length, so started is told there is none, and is still called
  // once.
  EXPECT_EQ(started, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));
  EXPECT_EQ(read_text(exe_), artefact_);
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheExecutableAsItWas) {
  std::string good = sign();
  std::string other_key = sign("other");
  // An older release's signature, its comment edited to name the release offered.
  std::string old_release = sign("release", "", "vexmora-flasher 0.3.0 linux-x86_64");
  std::string flipped = artefact_;
  // One bit changes and the length stays the same, so only the signature check can notice.
  flipped[flipped.size() / 2] ^= 0x01;
  server_.set_file("flipped", flipped);

  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    // getline drops the line breaks and join puts one after every line, so an unedited signature
    // file survives the round trip.
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  };
  auto join = [](const std::vector<std::string>& l) {
    std::string out;
    for (const auto& s : l) out += s + "\n";
    return out;
  };
  auto edited_comment = lines(old_release);
  // Index 2 is the third of minisign's four lines: comment, signature, trusted comment, and a
  // signature that covers that comment. The fourth line is left alone, so it no longer fits the
  // third.
  edited_comment[2] = "trusted comment: vexmora-flasher 0.4.0 linux-x86_64";
  auto edited_signature = lines(good);
  {
    std::string bytes = *base64_decode(edited_signature[1]);
    // The decoded line has two bytes for the algorithm, eight for the key id and then the 64-byte
    // signature, so index 20 is the signature's byte 10. The key id stays right, and the refusal
    // must come from the signature itself.
    bytes[20] ^= 0x01;  // inside the Ed25519 signature, after the key id
    edited_signature[1] = base64_encode(bytes);
  }

  struct Case {
    const char* what;
    std::string file;
    std::string signature;
    const char* error;
  };
  // Some signatures are plain text and one is base64, since both forms are accepted. The last
  // three are properly made with the release key, and only the comment shows that they were not
  // made for this offer.
  const std::vector<Case> cases = {
      {"flipped byte", "flipped", good,
       "The update's signature is not valid: it does not match the file"},
      {"other key", "vexmora-flasher", other_key, "it was made with key "},
      {"edited trusted comment", "vexmora-flasher", join(edited_comment),
       "its trusted comment does not match its signature"},
      {"edited signature", "vexmora-flasher", base64_encode(join(edited_signature)),
       "it does not match the file"},
      {"not a signature", "vexmora-flasher", "not a signature",
       "The update's signature is not valid: it is not a minisign signature"},
      {"truncated", "vexmora-flasher", good.substr(0, good.size() / 2),
       "it is not a minisign signature"},
      {"missing file", "missing", good, "Failed to download the update: HTTP 404 Not Found"},
      {"an older release", "vexmora-flasher", old_release,
       "The update's signature is not valid: it is for \"vexmora-flasher 0.3.0 linux-x86_64\", "
       "but the update offered is \"vexmora-flasher 0.4.0 linux-x86_64\""},
      {"another platform's build", "vexmora-flasher",
       sign("release", "", "vexmora-flasher 0.4.0 linux-aarch64"),
       "it is for \"vexmora-flasher 0.4.0 linux-aarch64\""},
      {"minisign's own comment", "vexmora-flasher", sign("release", "", ""),
       "it is for \"timestamp:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ok = updater::download_and_install(
        config(), update_for(server_.url("/files/" + c.file), c.signature));
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error(), HasSubstr(c.error));
    // Checked after each case, because they all use the same install folder.
    expect_untouched();
  }
  // The refusals were for the reasons above: the good signature installs.
  auto ok = updater::download_and_install(config(),
                                          update_for(server_.url("/files/vexmora-flasher"), good));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_text(exe_), artefact_);
}

// What a release's key once signed installs only as the release it names: an older build
// offered as newer is refused with nothing replaced, and the offer itself must be newer.
TEST_F(UpdaterTest, OlderSignedBuildOfferedAsNewerIsRefused) {
  server_.set_manifest(
      platforms_manifest("0.4.0", server_.url("/files/vexmora-flasher"),
                         base64_encode(sign("release", "", "vexmora-flasher 0.3.9 linux-x86_64"))));
  auto offered = updater::check(config());
  // The check still makes the offer, because the manifest's version is newer. The disagreement
  // with the signature's comment comes out at the install.
  ASSERT_TRUE(offered && offered->has_value()) << (offered ? "none" : offered.error());
  auto refused = updater::download_and_install(config(), **offered);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("it is for \"vexmora-flasher 0.3.9 linux-x86_64\""));
  expect_untouched();

  // The running version itself, signed as such, is no update either.
  auto same = update_for(server_.url("/files/vexmora-flasher"),
                         sign("release", "", "vexmora-flasher 0.3.10 linux-x86_64"));
  // Now the comment and the offer agree, so the refusal can only come from the comparison with the
  // running version.
  same.version = "0.3.10";
  auto not_newer = updater::download_and_install(config(), same);
  ASSERT_FALSE(not_newer);
  EXPECT_EQ(not_newer.error(), "The update 0.3.10 is not newer than the running version 0.3.10");
  expect_untouched();
}

// Manifest and file only over HTTPS, each redirect checked before it is followed; plain HTTP
// is let through only to this computer, where these tests serve.
TEST_F(UpdaterTest, ManifestAndFileOnlyOverHttps) {
  EXPECT_TRUE(updater::check_update_address("https://downloads.vexmora.com/flasher/latest.json"));
  // This computer by the parsed host, nothing that only looks like it.
  for (const char* local :
       {"http://127.0.0.1:8080/x", "http://127.255.255.254/x", "http://localhost/x",
        "http://LocalHost:9/x", "http://[::1]:9/x", "http://[0:0:0:0:0:0:0:1]/x"})
    EXPECT_TRUE(updater::check_update_address(local)) << local;
  // The address with an at sign has "evil" as its host; the loopback digits before the sign are
  // only a user name.
  for (const char* remote :
       {"http://downloads.vexmora.com/latest.json", "http://127.0.0.1@evil/x", "ftp://127.0.0.1/x",
        "file:///usr/bin/vexmora-flasher", "no address", "http://127.attacker.example/x",
        "http://127.0.0.1.attacker.example/x", "http://localhost.attacker.example/x",
        "http://128.0.0.1/x", "http://[::ffff:127.0.0.1]/x", "http://[::2]/x"})
    EXPECT_FALSE(updater::check_update_address(remote)) << remote;

  // Followed when every hop is allowed.
  std::string sig = base64_encode(sign());
  server_.set_redirect("latest", server_.url("/latest.json"));
  // A path without a host is resolved against the server that sent it.
  server_.set_redirect("file", "/files/vexmora-flasher");
  server_.set_manifest(platforms_manifest("0.4.0", server_.url("/moved/file"), sig));
  auto cfg = config();
  cfg.endpoint = server_.url("/moved/latest");
  auto offered = updater::check(cfg);
  ASSERT_TRUE(offered && offered->has_value()) << (offered ? "none" : offered.error());

  // Never asked for: documentation addresses that no test may reach.
  const std::string plain = "http://192.0.2.1/flasher/latest.json";
  server_.set_redirect("to-plain", plain);
  cfg.endpoint = server_.url("/moved/to-plain");
  auto redirected = updater::check(cfg);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(),
            "Failed to check for updates: " + plain + " is not an HTTPS address");
  // Asked for directly, with no redirect in front, the same address is refused as well.
  cfg.endpoint = plain;
  EXPECT_FALSE(updater::check(cfg));

  auto file_redirected =
      updater::download_and_install(config(), update_for(server_.url("/moved/to-plain"), sign()));
  ASSERT_FALSE(file_redirected);
  EXPECT_EQ(file_redirected.error(),
            "Failed to download the update: " + plain + " is not an HTTPS address");
  auto plain_file = updater::download_and_install(config(), update_for(plain, sign()));
  ASSERT_FALSE(plain_file);
  EXPECT_THAT(plain_file.error(), HasSubstr("is not an HTTPS address"));
  expect_untouched();

  // This offer was made earlier but is installed last, because installing replaces the executable
  // that expect_untouched compares.
  ASSERT_TRUE(updater::download_and_install(config(), **offered));
  EXPECT_EQ(read_text(exe_), artefact_);
}

// Once on https, the updater stays there, as every client does: a redirect to plain http is
// refused before it is asked, even to this computer, whose plain address it takes otherwise.
TEST_F(UpdaterTest, FromHttpsARedirectIsFollowedOnlyToHttps) {
  test::tls::LocalCa ca;
  // The fixture's own server speaks plain HTTP and this second one TLS, so the test can redirect
  // from one to the other.
  UpdateServer secure(ca.server_files());
  // The client accepts certificates from the test's own authority. It follows no redirects itself:
  // the updater takes each hop and can judge the address before asking for it.
  http::Client client({.max_redirects = 0, .extra_ca_pem = ca.ca_pem()});
  const std::string sig = base64_encode(sign());
  // The plain server has a manifest that would be accepted, so following the redirect would show
  // as an offer and not as some other error.
  server_.set_manifest(platforms_manifest("0.4.0", server_.url("/files/vexmora-flasher"), sig));
  secure.set_manifest(platforms_manifest("0.4.0", secure.url("/moved/file"), sig));
  secure.set_file("vexmora-flasher", artefact_);
  secure.set_redirect("to-plain", server_.url("/latest.json"));
  secure.set_redirect("file-to-plain", server_.url("/files/vexmora-flasher"));
  secure.set_redirect("latest", secure.url("/latest.json"));
  secure.set_redirect("file", "/files/vexmora-flasher");

  auto cfg = config();
  cfg.endpoint = secure.url("/moved/to-plain");
  auto manifest = updater::check(cfg, client);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), "Failed to check for updates: the redirect from https to http (" +
                                  server_.url("/latest.json") +
                                  ") was not followed: a request made over https stays on https");
  auto file = updater::download_and_install(
      config(), update_for(secure.url("/moved/file-to-plain"), sign()), {}, nullptr, client);
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error(), HasSubstr("Failed to download the update: the redirect from https to "
                                      "http (" +
                                      server_.url("/files/vexmora-flasher") + ")"));
  // The count covers both attempts, the manifest's and the file's.
  EXPECT_EQ(server_.request_count(), 0u);
  expect_untouched();

  cfg.endpoint = secure.url("/moved/latest");
  auto offered = updater::check(cfg, client);
  ASSERT_TRUE(offered && offered->has_value()) << (offered ? "none" : offered.error());
  // Here both redirects stay on https, one given as a full address and one as a path, and both are
  // followed.
  auto installed = updater::download_and_install(config(), **offered, {}, nullptr, client);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(exe_), artefact_);
}

// A name that begins with "127." is any machine's: plain HTTP to it is refused before it is
// asked, for the manifest, a redirect and the file alike.
TEST_F(UpdaterTest, PlainHttpToANameThatLooksLikeLoopbackIsRefused) {
  // A domain name and not an IPv4 address, though its first label is a number.
  const std::string lookalike = "http://127.attacker.example/flasher/latest.json";
  const std::string refused = lookalike + " is not an HTTPS address";
  auto cfg = config();
  cfg.endpoint = lookalike;
  auto direct = updater::check(cfg);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "Failed to check for updates: " + refused);

  server_.set_redirect("lookalike", lookalike);
  cfg.endpoint = server_.url("/moved/lookalike");
  auto redirected = updater::check(cfg);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "Failed to check for updates: " + refused);

  // The signature is a good one, so the address alone is the reason for the refusal.
  auto file = updater::download_and_install(config(), update_for(lookalike, sign()));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Failed to download the update: " + refused);
  expect_untouched();
}

// The manifest is read up to its limit and no further: a huge answer is refused, whether it
// declares its length or streams without one, long before its end was sent.
TEST_F(UpdaterTest, AManifestOverItsLimitIsRefused) {
  ASSERT_EQ(updater::kManifestBodyLimit, 256u * 1024);
  std::string sig = base64_encode(sign());
  std::string manifest = platforms_manifest("0.4.0", server_.url("/files/vexmora-flasher"), sig);
  // Padding with spaces keeps the JSON valid, so this body is exactly 262,144 bytes and still
  // offers the update.
  manifest.resize(updater::kManifestBodyLimit, ' ');
  server_.set_manifest(manifest);
  auto at_limit = updater::check(config());
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_TRUE(at_limit->has_value());

  // One more space makes the smallest body that has to be refused.
  server_.set_manifest(manifest + " ");
  auto over = updater::check(config());
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error(), HasSubstr("larger than the limit of 262144 bytes"));

  // A declared length gives the excess away in the header; without one it shows only once more
  // than the limit has arrived.
  for (const char* path : {"/huge/declared", "/huge/chunked"}) {
    SCOPED_TRACE(path);
    auto cfg = config();
    cfg.endpoint = server_.url(path);
    auto huge = updater::check(cfg);
    ASSERT_FALSE(huge);
    EXPECT_THAT(huge.error(), ::testing::StartsWith("Failed to check for updates: "));
    EXPECT_THAT(huge.error(), HasSubstr("larger than the limit of 262144 bytes"));
    // What socket buffers hold beyond the limit, not the 600 MiB.
    EXPECT_LT(server_.huge_sent(), 64u << 20);
  }
}

// An update that goes on past what a program can be ends there: nothing is installed and the
// partial file is gone.
TEST_F(UpdaterTest, AnUpdateOverItsLimitIsRefused) {
  // This source has no end, so the call can return only because something stops the transfer, and
  // the error must name the limit.
  auto endless = updater::download_and_install(
      config(), update_for(server_.url("/huge/chunked"), sign()), {}, nullptr);
  ASSERT_FALSE(endless);
  EXPECT_THAT(endless.error(), ::testing::StartsWith("Failed to download the update: "));
  EXPECT_THAT(endless.error(), HasSubstr(fmt::format("larger than the limit of {} bytes",
                                                     updater::kUpdatePackageLimit)));
  // The 64 MiB on top allow for bytes produced but not yet read when the client stops.
  EXPECT_LT(server_.huge_sent(), updater::kUpdatePackageLimit + (64u << 20));
  expect_untouched();
}

TEST_F(UpdaterTest, CancelledDownloadInstallsNothing) {
  std::atomic<bool> cancel{false};
  // The flag goes up in the first progress call, so the cancel lands in a download that has
  // already begun to deliver bytes.
  auto ok = updater::download_and_install(
      config(), update_for(server_.url("/chunked/vexmora-flasher"), sign()),
      {.progress = [&](std::size_t) { cancel = true; }}, &cancel);
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error(), HasSubstr("Failed to download the update: "));
  expect_untouched();
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
  // One signature serves every row, because the check does not hold its comment against the
  // version offered.
  std::string sig = base64_encode(sign());
  struct Case {
    const char* manifest_version;
    const char* current;
    bool offered;
  };
  // The parts compare as numbers: 0.3.9 is older than 0.3.10, though as text it would sort after
  // it. Build data after a plus does not count, and a pre-release such as 0.3.10-rc.1 comes before
  // 0.3.10.
  const Case cases[] = {
      {"0.4.0", "0.3.10", true},      {"0.3.11", "0.3.10", true},
      {"0.3.10", "0.3.10", false},    {"0.3.10+build.7", "0.3.10", false},
      {"0.3.9", "0.3.10", false},     {"0.3.10-rc.1", "0.3.10", false},
      {"0.4.0-rc.1", "0.3.10", true}, {"0.3.10", "0.3.10-rc.2", true},
      {"0.10.0", "0.9.99", true},     {"0.2.99", "0.3.10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} against {}", c.manifest_version, c.current));
    server_.set_manifest(platforms_manifest(c.manifest_version, server_.url("/files/x"), sig));
    auto cfg = config();
    cfg.current_version = c.current;
    auto offered = updater::check(cfg);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ(offered->has_value(), c.offered);
  }
  // A manifest with no build for this platform is only an error when it offers a newer version.
  server_.set_manifest(
      R"({"version":"0.3.9","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  // The version decides first: 0.3.9 is older than 0.3.10, so the lack of a linux-x86_64 entry
  // does not matter.
  auto offered = updater::check(config());
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_FALSE(offered->has_value());
}

TEST_F(UpdaterTest, ManifestsThatAreNotTheRecordGiveClearErrors) {
  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  // Where the platform entry is at fault the version is 1.0.0, newer than the running one, or the
  // answer would be no offer instead of an error. In the last case the HTTP status is reported,
  // not the empty object.
  const std::vector<Case> cases = {
      {"<html>maintenance</html>", 200, "the update manifest is not valid: "},
      {R"({"notes":"x","url":"u","signature":"s"})", 200, "the update manifest is not valid: "},
      {R"({"version":4,"url":"u","signature":"s"})", 200, "the update manifest is not valid: "},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", 200,
       "the update manifest is not valid: "},
      {R"({"version":"v1.0","url":"u","signature":"s"})", 200,
       "the update manifest's version \"v1.0\" is not a semantic version"},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", 200,
       "the update manifest has no entry for linux-x86_64"},
      {R"({"version":"1.0.0","url":"u"})", 200,
       "has neither \"platforms\" nor \"url\" and \"signature\""},
      {"{}", 500, "HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_manifest(c.body, c.status);
    auto offered = updater::check(config());
    ASSERT_FALSE(offered);
    // The beginning is the same for a bad status, bad JSON and a missing entry; the rest tells
    // them apart.
    EXPECT_THAT(offered.error(), ::testing::StartsWith("Failed to check for updates: "));
    EXPECT_THAT(offered.error(), HasSubstr(c.error));
  }
}

// A server that answers at once and then sends a byte every 2 s holds neither the check nor the
// download: both give up within the read gap, and the check names the server.
TEST_F(UpdaterTest, ATricklingServerIsGivenUpWithinTheReadGap) {
  test::loopback::LoopbackHttpServer slow;
  // The fallback answers any path, so the check and the download meet the same slow response.
  slow.fallback([](const test::loopback::Request&) {
    auto r = test::loopback::Response::generated(std::nullopt,
                                                 [](std::uint64_t) { return std::string(1, '{'); });
    r.trickle = test::loopback::Trickle{.bytes = 1, .every = 2s};
    return r;
  });
  auto cfg = config();
  cfg.endpoint = slow.url("/latest.json");
  std::string checked, installed;
  // The check and the download run side by side, so the limit of 90 s covers the slower one and
  // not the sum of both.
  auto started = std::chrono::steady_clock::now();
  std::thread download([&] {
    auto done = updater::download_and_install(config(), update_for(slow.url("/file"), sign()));
    installed = done ? "installed" : done.error();
  });
  auto offered = updater::check(cfg);
  checked = offered ? "offered" : offered.error();
  // The join comes before "installed" is read, since the other thread writes it.
  download.join();
  EXPECT_THAT(checked, HasSubstr("Failed to check for updates: the update server at " +
                                 slow.base_url() + " sent only "))
      << checked;
  EXPECT_NE(installed, "installed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s) << checked << "; " << installed;
  expect_untouched();
}

TEST_F(UpdaterTest, CheckNeedsAnAddressAndAUsableKey) {
  auto cfg = config();
  cfg.pubkey = "";
  auto r = updater::check(cfg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("the update key is not usable"));
  // Starts again from a good config, so that the empty address is the only fault.
  cfg = config();
  cfg.endpoint = "";
  r = updater::check(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to check for updates: no update address is configured");
}

TEST_F(UpdaterTest, PublicKeyInEveryFormMinisignWrites) {
  std::string file = read_text(keys_ / "release.pub");
  // The file has a comment line and a key line. This keeps the second, and the next step drops its
  // line break.
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.pop_back();
  auto base = minisign::parse_public_key(file);
  ASSERT_TRUE(base) << base.error();
  // The comment names the same id minisign prints, leading zeros too (one key in 16 has one).
  EXPECT_THAT(file, HasSubstr("minisign public key " + minisign::key_id_text(base->key_id)));
  // The id is printed from its last byte to its first, so 0x0B leads and 0x2A ends, each as two
  // digits.
  EXPECT_EQ(minisign::key_id_text({0x2A, 0, 0, 0, 0, 0, 0, 0x0B}), "0B0000000000002A");
  // The whole file in base64, the bare key line, and the file with an extra line break must all
  // give the same key.
  for (const std::string& form : {base64_encode(file), key_line, file + "\n"}) {
    auto k = minisign::parse_public_key(form);
    ASSERT_TRUE(k) << form;
    EXPECT_EQ(k->key_id, base->key_id);
    EXPECT_EQ(k->key, base->key);
  }
  // The 42 x characters have the length of a real key, two bytes of algorithm, eight of id and 32
  // of key, but not its algorithm bytes. The last entry is a signature file given in place of a
  // key.
  for (const std::string& bad : {std::string(""), std::string("untrusted comment: x\n"),
                                 base64_encode(std::string(42, 'x')), sign()}) {
    EXPECT_FALSE(minisign::parse_public_key(bad)) << bad;
  }
}

TEST(UpdaterDefaults, CompiledInEndpointAndKeyAreUsable) {
  updater::UpdaterConfig defaults;
  EXPECT_EQ(defaults.endpoint, updater::compiled_in_endpoint());
  EXPECT_THAT(defaults.endpoint, ::testing::StartsWith("https://"));
  EXPECT_THAT(defaults.endpoint, ::testing::EndsWith("/flasher/latest.json"));
  // A build may come without an update key, so the rest is then skipped and not failed.
  if (defaults.pubkey.empty()) GTEST_SKIP() << "this build ships no update key";
  auto key = minisign::parse_public_key(defaults.pubkey);
  EXPECT_TRUE(key) << key.error();
  // A public key file has 113 bytes, 56 for the comment line with its 16-digit id and 57 for the
  // key line. In base64 that takes 38 groups of four, or 152 characters.
  EXPECT_EQ(defaults.pubkey.size(), 152u);
}

TEST(UpdaterEvents, StartedAndProgressAsThePageReadsThem) {
  EXPECT_EQ(updater::started_event_json(1234),
            R"({"event":"Started","data":{"contentLength":1234}})");
  // An unknown length is written as null, and the field itself stays.
  EXPECT_EQ(updater::started_event_json(std::nullopt),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(updater::progress_event_json(65536),
            R"({"event":"Progress","data":{"chunkLength":65536}})");
}

}  // namespace
