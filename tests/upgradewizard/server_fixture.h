#pragma once
// A test with the wizard's server running: real lighttpd and vsftpd in the
// test's private network, the wizard's settings pointed at them, and a
// package folder and log of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kvtserver/kvtserver.h"
#include "upgradewizard/cgi.h"
#include "upgradewizard/settings.h"

namespace kvt::upgrade::testing {

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A server that answers only plain HTTP and has no FTP service.
inline kvtserver::Options WithoutHttps() {
  kvtserver::Options o;
  o.https = false;
  o.ftp = false;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  virtual kvtserver::Options ServerOptions() { return {}; }

  void SetUp() override {
    if (!kvtserver::Unavailable().empty()) GTEST_SKIP() << kvtserver::Unavailable();
    char name[] = "/tmp/kvt-wiz-XXXXXX";
    dir_ = mkdtemp(name);
    options_ = ServerOptions();
    server_ = std::make_unique<kvtserver::KvtServer>(dir_ / "server", options_);
    std::string why;
    ASSERT_TRUE(server_->Start(&why)) << why;
    std::filesystem::create_directories(package());
    ::setenv("KVT_UPGRADE_CA_FILE", server_->ca_file().c_str(), 1);
    ::setenv("KVT_UPGRADE_LOG", log().c_str(), 1);
    ::setenv("KVT_UPGRADE_WORKDIR", package().c_str(), 1);
    ::setenv("KVT_UPGRADE_TIME_SCALE", "0.01", 1);
    ::unsetenv("KVT_UPGRADE_ALLOW_HTTP");
    CurrentSettings() = Settings::FromEnvironment();
    Consent().Reset();
    Consent().SetAsker(nullptr);
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  ServerLogin Login() const { return {"127.0.0.1", options_.user, options_.password}; }
  ServerLogin WrongLogin() const { return {"127.0.0.1", options_.user, "not-the-password"}; }
  std::filesystem::path package() const { return dir_ / "package"; }
  std::filesystem::path log() const { return dir_ / "upgrade.log"; }
  std::string LogText() const { return ReadText(log()); }
  void WritePackageFile(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((package() / rel).parent_path());
    std::ofstream(package() / rel, std::ios::binary) << text;
  }
  // True when the journal has a line equal to `line`.
  bool Journaled(const std::string& line) const {
    for (const std::string& l : server_->Journal())
      if (l == line) return true;
    return false;
  }
  // Nothing the wizard wrote, nor the server's logs, holds the password.
  void ExpectPasswordNowhere() const {
    EXPECT_EQ(LogText().find(options_.password), std::string::npos) << "the upgrade log holds the password";
    EXPECT_EQ(server_->AccessLog().find(options_.password), std::string::npos);
  }

  std::filesystem::path dir_;
  kvtserver::Options options_;
  std::unique_ptr<kvtserver::KvtServer> server_;
};

}  // namespace kvt::upgrade::testing
