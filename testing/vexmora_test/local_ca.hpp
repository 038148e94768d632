#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"

// A certification authority of the test's own, made with openssl, and a server certificate it
// signed for 127.0.0.1 and localhost: HTTPS on loopback, trusted by what the test hands the CA
// to and by nothing else (never the system's roots).
namespace vexmora::test::tls {

class LocalCa {
 public:
  LocalCa() : dir_("vx-local-ca") {
    const std::string d = dir_.path().string();
    const std::string cmd = fmt::format(
        "cd '{0}' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vexmora-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "-keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
        "-out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' "
        "> server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem",
        d);
    const std::string quiet = "( " + cmd + " ) >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) {
      ADD_FAILURE() << "openssl could not make the test's CA in " << d;
      return;
    }
    ca_pem_ = test::files::read_text(dir_ / "ca.pem");
  }

  // The root, in PEM, for ClientOptions::extra_ca_pem or http::trust_test_roots.
  const std::string& ca_pem() const { return ca_pem_; }
  // For a LoopbackHttpServer that speaks HTTPS.
  test::loopback::TlsFiles server_files() const {
    return {dir_ / "server.pem", dir_ / "server.key"};
  }

 private:
  test::files::TempDir dir_;
  std::string ca_pem_;
};

}  // namespace vexmora::test::tls
