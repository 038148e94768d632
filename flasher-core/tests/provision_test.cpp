#include "vexmora/flasher-core/provision.hpp"

#include <gtest/gtest.h>

namespace vexmora {
namespace {

TEST(ProvisionWrite, OnlyInitFormatWritesEveryMemberAsNull) {
  EXPECT_EQ(write_provision_config({.init_format = InitFormat::FirstRun}),
            R"({"hostname":null,"wifi":null,"tailscale":null,"access":null,"encryption":null,)"
            R"("fight_mode":false,"restore":null,"cloud_enroll":null,"vexmorad":null,)"
            R"("init_format":"first-run"})");
}

TEST(ProvisionWrite, FullConfigInDeclaredOrder) {
  const ProvisionConfig config{
      .hostname = "drone",
      .wifi = WifiConfig{"Net", "p\"w\\d\n\t\x01\x1b/é", "GB"},
      .tailscale = TailscaleConfig{"https://hs", "key"},
      .access = AccessConfig{.ssh = SshMode::Disabled},
      .encryption = EncryptionConfig{{{"http://t", "{}"}, {"u", "a"}}, 4294967295u, "rk"},
      .fight_mode = true,
      .restore = "{\"a\":1}",
      .cloud_enroll = CloudEnrollment{"https://api", "tok"},
      .vexmorad = VexmoradUpdate{"1.2.3", "abc", "/tmp/v.deb"},
      .init_format = InitFormat::CloudInit,
  };
  EXPECT_EQ(write_provision_config(config),
            R"({"hostname":"drone","wifi":{"ssid":"Net","password":"p\"w\\d\n\t\u0001\u001b/é",)"
            R"("country":"GB"},"tailscale":{"controlServer":"https://hs","authKey":"key"},)"
            R"("access":{"ssh":"disabled","authorizedKey":null,"password":null},)"
            R"("encryption":{"tangServers":[{"url":"http://t","adv":"{}"},{"url":"u","adv":"a"}],)"
            R"("threshold":4294967295,"recoveryKey":"rk"},"fight_mode":true,"restore":"{\"a\":1}",)"
            R"("cloud_enroll":{"issuer":"https://api","token":"tok"},)"
            R"("vexmorad":{"version":"1.2.3","sha256":"abc","deb":"/tmp/v.deb"},)"
            R"("init_format":"cloud-init"})");
  EXPECT_EQ(write_encryption_config({{}, 0, ""}),
            R"({"tangServers":[],"threshold":0,"recoveryKey":""})");
  EXPECT_EQ(write_access_config({.ssh = SshMode::KeyOnly, .authorized_key = "k", .password = "p"}),
            R"({"ssh":"key-only","authorizedKey":"k","password":"p"})");
  EXPECT_EQ(write_wifi_config({"\b\f\r", "", ""}),
            R"({"ssid":"\b\f\r","password":"","country":""})");
}

TEST(ProvisionWrite, VexmoradOutcomeShapes) {
  EXPECT_EQ(write_vexmorad_outcome(VexmoradOutcome::added("1.4.0")), R"({"added":"1.4.0"})");
  EXPECT_EQ(write_vexmorad_outcome(VexmoradOutcome::built_in()), R"("builtIn")");
  EXPECT_EQ(write_vexmorad_outcome(VexmoradOutcome::skipped("no \"space\"")),
            R"({"skipped":"no \"space\""})");
}

}  // namespace
}  // namespace vexmora
