// The wizard's CGI and FTP client against real lighttpd and vsftpd.

#include <chrono>
#include <thread>

#include "server_fixture.h"
#include "upgradewizard/cgi.h"
#include "upgradewizard/ftp.h"
#include "upgradewizard/ping.h"

namespace kvt::upgrade::testing {
namespace {

namespace fs = std::filesystem;

using CgiOverHttps = ServerTest;

// The same calls are checked from two sides: the journal and the registry show the values as they
// were after decoding, while the access log shows the raw query. A mistake in the encoding would
// make the two disagree.
TEST_F(CgiOverHttps, LoginCommandsAndEncodedValues) {
  EXPECT_EQ(IsKvtUp(Login()), 0);
  EXPECT_EQ(IsKvtUp(WrongLogin()), 401);
  EXPECT_NE(LogText().find("[ isKvtUp ] Authentication Failed!! "), std::string::npos);

  ASSERT_TRUE(ConfigFtpSvr(Login()));
  EXPECT_TRUE(Journaled("qrwLogon.exe user=ee_admin pass=right"));
  std::vector<std::string> journal = server_->Journal();
  // ConfigFtpSvr logs on first and then sends its commands joined in one request, so the batch is
  // a single line and the last one in the journal.
  const std::string batch = journal.back();
  EXPECT_EQ(batch.rfind("qrwSpawn.exe command=REGEDIT /e  c:\\temp\\FtpBkUp.reg HKEY_LOCAL_MACHINE", 0), 0u) << batch;
  // The pieces are looked up one by one, so their order is not checked, except in the last: it
  // spans two commands and so proves that the import follows directly on the service start. The
  // percent signs of %REMOTE_ADDR% must survive decoding too.
  for (const char* decoded :
       {" command=net stop MSFTPSVC ",
        " command=REG ADD HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\AllowAnonymous=0 REG_DWORD ",
        " command=REG ADD \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\Grant IP "
        "List\\255.255.255.255 %REMOTE_ADDR%\" ",
        " command=REG ADD \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\Virtual Roots\\/,\"=\"e:\\,,3\" ",
        " command=net start MSFTPSVC command=REGEDIT /s c:\\temp\\FtpBkUp.reg"})
    EXPECT_NE(batch.find(decoded), std::string::npos) << decoded;
  EXPECT_NE(LogText().find("Successfully configured FTP server(SSL)"), std::string::npos);

  ASSERT_TRUE(ResetFtpSvr(Login()));
  EXPECT_TRUE(Journaled("qrwSpawn.exe command=net stop MSFTPSVC command=net start MSFTPSVC"));

  // Values that would change the query's meaning arrive as they were meant.
  ASSERT_TRUE(SetRegVal(Login(), "SOFTWARE\\quorel networks\\upgrade\\R36\\fileTransfer\\", "0",
                        "\\prep files\\a&b=c.dll", "DWORD", true));
  // Three backslashes meet here: the one that ends the subkey, one that joins key and value name,
  // and the one that begins the value name.
  EXPECT_NE(server_->Registry().find("SOFTWARE\\quorel networks\\upgrade\\R36\\fileTransfer\\\\\\prep files\\a&b=c.dll=0 (DWORD)"),
            std::string::npos)
      << server_->Registry();
  const std::string access = server_->AccessLog("setValue.exe");
  // The ampersand and the equals sign inside the name must go out as %26 and %3D; sent raw,
  // "&b=c.dll" would be read as a parameter of its own. SetRegVal takes the data before the name,
  // but the query carries the name first.
  EXPECT_NE(access.find("valueName=%5Cprep%20files%5Ca%26b%3Dc.dll&valueData=0&valueType=DWORD&valueSubkey="),
            std::string::npos)
      << access;
  // The text fetched for setValue.exe also covers earlier requests, so the FTP commands can be
  // looked up in it.
  EXPECT_NE(access.find("command=net%20stop%20MSFTPSVC"), std::string::npos);
  EXPECT_NE(access.find("HTTP/1.0"), std::string::npos);
  ExpectPasswordNowhere();
}

TEST_F(CgiOverHttps, HealthStatusAndSummaryReplies) {
  const std::string ok = "Version=1\nTGRs=1\nMemory=1\nFreeDiskSpace=1\nCore=1\nProfile=1\nZVQ=1\nTime=1\nServices=1\n";
  // All nine checks pass here, so the Error line is a message for the operator and does not turn
  // the result into a failure.
  server_->Script("prep.reply", ok + "Error=Clock drifts\n");
  std::vector<std::string> shown;
  auto show = [&](const std::string& t) { shown.push_back(t); };
  EXPECT_EQ(ParsePrepCgi(Login(), "R36", show), 1);
  EXPECT_EQ(shown, std::vector<std::string>{"Clock drifts"});
  EXPECT_EQ(GetUpgradeStatus(Login(), "R36"), 1);
  // Scripting the same name again replaces the reply. The added upgradeStarted line lifts the
  // status from 1 to 3, the state in which an upgrade is already running.
  server_->Script("prep.reply", ok + "upgradeStarted=1\n");
  EXPECT_EQ(GetUpgradeStatus(Login(), "R36"), 3);
  EXPECT_TRUE(Journaled("patchPrep.exe patch=R36"));

  server_->Script("summary.reply", "version=36.1\nTGRs=4\nmemory=512\nE:drive=2G\ncoreVer=7\ncoreType=CS\nprofile=7\nzvq=Z2\n");
  Summary summary;
  EXPECT_EQ(ParseSummaryCgi(Login(), "R36", summary, show), 1);
  EXPECT_EQ(summary.field[kCoreType], "CS");
  // The scripted reply has no fileTran line, so the field must fall back to "0" instead of staying
  // empty.
  EXPECT_EQ(summary.field[kFileTran], "0");

  server_->Script("progress.1.reply", "COMP_STATUS\nProgressWidth=10\n");
  server_->Script("progress.2.reply", "COMP_STATUS\nComplete=1\n");
  EXPECT_EQ(RequestProgress(Login(), "R36").body, "COMP_STATUS\nProgressWidth=10\n");
  EXPECT_EQ(RequestProgress(Login(), "R36").body, "COMP_STATUS\nComplete=1\n");
  // Numbered replies are used up in order and the last one repeats, so a third request still gets
  // the second reply.
  EXPECT_EQ(RequestProgress(Login(), "R36").body, "COMP_STATUS\nComplete=1\n");
}

class CgiWithoutHttps : public ServerTest {
  kvtserver::Options ServerOptions() override { return WithoutHttps(); }
};

TEST_F(CgiWithoutHttps, PlainHttpOnlyWithConsentAskedOnce) {
  int asked = 0;
  std::string reason;
  Consent().SetAsker([&](const std::string& why) {
    ++asked;
    reason = why;
    return false;
  });
  // The exact code for a refusal is left open, but it must differ from success and from 401, or a
  // caller would report a wrong password that was never sent.
  int refused = IsKvtUp(Login());
  EXPECT_NE(refused, 0);
  EXPECT_NE(refused, 401);
  EXPECT_NE(refused, 12164);
  EXPECT_FALSE(ResetFtpSvr(Login()));
  // Two calls were made but one question was asked: a refusal is remembered just as an agreement
  // is.
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(server_->Journal().empty()) << "nothing may reach the server without consent";
  EXPECT_NE(LogText().find("Secure connection failed; falling back to port 6800 (isKvtUp)"), std::string::npos);

  Consent().Reset();  // a new run, whose operator agrees
  Consent().SetAsker([&](const std::string&) {
    ++asked;
    return true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(IsKvtUp(Login()), 0);
  // The fixture sets the time scale to 0.01, so 200 ms here stands for a wait of 20 s at full
  // scale.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(IsKvtUp(WrongLogin()), 401);
  EXPECT_TRUE(ResetFtpSvr(Login()));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(Journaled("qrwSpawn.exe command=net stop MSFTPSVC command=net start MSFTPSVC"));
  ExpectPasswordNowhere();
}

// This is a plain TEST with no fixture, so it repeats the skip check and sets up the environment
// itself.
TEST(CgiUnreachable, NoServerGivesGeneralFailureQuickly) {
  if (!kvtserver::Unavailable().empty()) GTEST_SKIP() << kvtserver::Unavailable();
  ::setenv("KVT_UPGRADE_ALLOW_HTTP", "1", 1);
  ::setenv("KVT_UPGRADE_LOG", "/dev/null", 1);
  // The settings are built from the environment, so the variables have to be set before this line.
  CurrentSettings() = Settings::FromEnvironment();
  ServerLogin nobody{"127.0.0.1", "ee_admin", "x"};
  int r = IsKvtUp(nobody);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, 401);
  // PingHost gives 0 for a host that answers, 1 for one that does not, and 6 for text that is no
  // address.
  EXPECT_EQ(PingHost("127.0.0.1"), 0);
  EXPECT_EQ(PingHost("10.77.0.9"), 1);
  EXPECT_EQ(PingHost("not.an.address"), 6);
  ::unsetenv("KVT_UPGRADE_ALLOW_HTTP");
}

using Ftp = ServerTest;

TEST_F(Ftp, ProbeFoldersUploadAndCancel) {
  EXPECT_EQ(TestFtpServer(Login()), 0);
  EXPECT_TRUE(fs::exists(server_->ftp_root() / "temp.txt"));
  EXPECT_EQ(TestFtpServer(WrongLogin()), 12015);

  // The result counts folders created, so the repeated name adds nothing: three names give 2. A
  // parent has to come before its child.
  EXPECT_EQ(CreateRemoteFolders(Login(), {"\\prepfiles", "\\prepfiles\\bin", "\\prepfiles"}), 2);
  EXPECT_TRUE(fs::is_directory(server_->ftp_root() / "prepfiles/bin"));

  std::string big(200 * 1024, 'b');
  // The byte pattern repeats only after 256 bytes, so lost, doubled or shifted chunks would show
  // when the file is compared.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WritePackageFile("PrepFiles/Prepare.bat", "echo prepared\r\n");
  WritePackageFile("PrepFiles/bin/big.dll", big);
  // The list spells the names in lower case while the files on disk use capitals, so the lookup
  // must ignore case. The file under #Other does not exist, so a result of 0 also proves that
  // reading stops at the next heading.
  WritePackageFile("prepfile.lst", "#PrepFiles\r\n\\prepfiles\\prepare.bat\r\n\\prepfiles\\bin\\big.dll\r\n#Other\r\n\\x\r\n");
  std::vector<std::pair<int, long>> events;
  UploadEvents record{[&](UploadEvents::Kind k, long v) { events.emplace_back(k, v); }, nullptr};
  std::atomic<bool> cancel{false};
  ASSERT_EQ(UploadSection(Login(), package(), package() / "prepfile.lst", "PrepFiles", record, cancel), 0);
  EXPECT_EQ(ReadText(server_->ftp_root() / "prepfiles/prepare.bat"), "echo prepared\r\n");
  EXPECT_EQ(ReadText(server_->ftp_root() / "prepfiles/bin/big.dll"), big);
  ASSERT_GE(events.size(), 3u);
  // The first event carries the total in thousands of bytes: 204800 + 15 = 204815, which gives
  // 204.
  EXPECT_EQ(events.front(), std::make_pair(0, static_cast<long>((big.size() + 15) / 1000)));
  EXPECT_EQ(events.back(), std::make_pair(2, 0L));
  long last = 0;
  int progress = 0;
  for (auto [k, v] : events)
    if (k == UploadEvents::kProgress) {
      EXPECT_GE(v, last);
      last = v;
      ++progress;
    }
  // One progress event comes for every 11 chunks of 1460 bytes: 204800 / 1460 is 140, plus the
  // partial chunk makes 141, and 141 / 11 gives 12. The 15-byte file is too short to add one.
  EXPECT_EQ(progress, static_cast<int>((big.size() / 1460 + 1) / 11));
  EXPECT_NE(LogText().find("Transferring file " + (package() / "prepfiles/bin/big.dll").string()), std::string::npos) << LogText();

  // A missing local file ends the upload with 4 after the earlier files went.
  WritePackageFile("gap.lst", "#S\n\\prepfiles\\prepare.bat\n\\prepfiles\\gone.dll\n");
  std::string box;
  UploadEvents boxes{[](UploadEvents::Kind, long) {}, [&](const std::string& t) { box = t; }};
  EXPECT_EQ(UploadSection(Login(), package(), package() / "gap.lst", "S", boxes, cancel), 4);
  EXPECT_EQ(box, "Cannot find file.\nTransfer cancelled. Please re-insert the CD and restart the update.");

  // Cancel stops the upload at the next chunk.
  WritePackageFile("huge/huge.bin", std::string(8 * 1024 * 1024, 'h'));
  WritePackageFile("huge.lst", "#S\n\\huge\\huge.bin\n");
  ASSERT_EQ(CreateRemoteFolders(Login(), {"huge"}), 1);
  // One flag serves both ends: the progress callback sets it and the upload reads it as its cancel
  // flag.
  std::atomic<bool> stop{false};
  UploadEvents stopper{[&](UploadEvents::Kind k, long) {
                         if (k == UploadEvents::kProgress) stop = true;
                       },
                       nullptr};
  EXPECT_EQ(UploadSection(Login(), package(), package() / "huge.lst", "S", stopper, stop), -1);
  std::error_code ec;
  // If the file were missing, file_size would return the largest possible value and this check
  // would fail, so it also proves that the upload had begun.
  EXPECT_LT(fs::file_size(server_->ftp_root() / "huge/huge.bin", ec), 8u * 1024 * 1024);
  ExpectPasswordNowhere();
}

TEST_F(Ftp, FileRequestsStayInsideThePackage) {
  WritePackageFile("patch/core.dll", "core bytes");
  EXPECT_EQ(CreateRemoteFolders(Login(), {"patch"}), 1);
  // The file on disk is core.dll: the local lookup ignores case, while the remote file and the
  // registry value keep the spelling of the request.
  EXPECT_EQ(PutOneFile(Login(), "R36", "\\patch\\CORE.DLL", package()), 0);
  EXPECT_EQ(ReadText(server_->ftp_root() / "patch/CORE.DLL"), "core bytes");
  EXPECT_NE(server_->Registry().find("SOFTWARE\\quorel networks\\upgrade\\R36\\fileTransfer\\\\\\patch\\CORE.DLL=0 (DWORD)"),
            std::string::npos)
      << server_->Registry();

  // Comparing the whole log before and after catches even a connection or a login, not just a
  // transfer.
  const std::string before = server_->FtpLog();
  EXPECT_NE(PutOneFile(Login(), "R36", "..\\..\\etc\\passwd", package()), 0);
  EXPECT_EQ(server_->FtpLog(), before) << "a refused request must not reach the FTP service";
  EXPECT_EQ(server_->Registry().find("passwd"), std::string::npos);
  EXPECT_NE(LogText().find("Refused file request outside the package or of no file: ..\\..\\etc\\passwd"), std::string::npos);
}

}  // namespace
}  // namespace kvt::upgrade::testing
