// A set that registers again while its media proxy's halt is outstanding,
// through the whole chain as real processes: the set reboots while the
// framework's halt acknowledgements are held (vorxctl baxti halts hold), so
// its old proxy is halting when it comes back on line; once they are
// released it has exactly one live media proxy, and VORX stops with none
// left over.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "chain_fixture.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;

class ReregisterTest : public chain::ChainTest {
 protected:
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  bool WaitForVorxLogCount(const std::string& text, std::size_t count, std::chrono::milliseconds timeout = 30s) {
    return farm_.WaitUntil([&] { return Count(VorxLog(), text) >= count; }, timeout);
  }
  std::string Endpoints() {
    std::string out;
    EXPECT_EQ(Baxti({"endpoints"}, &out), 0) << out;
    return out;
  }
  // Every log VORX wrote, its framework's included.
  std::string AllLogs() const {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(root_.log_folder()))
      out += testsupport::ReadFile(entry.path());
    return out;
  }
};

TEST_F(ReregisterTest, ASetRegisteringAgainWhileItsHaltIsOutstandingEndsWithOneLiveMediaProxy) {
  ASSERT_EQ(core_control_.Run("known add dn=2001 hwid=021020304050"), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = OnLine("a", 0x50, "2001");
  ASSERT_NE(set, nullptr);
  char registered[64];
  std::snprintf(registered, sizeof registered, "stnx 0x%04lx registered",
                std::stoul(Stnx("2001").substr(2), nullptr, 16));
  std::string out = Endpoints();
  ASSERT_EQ(Count(out, registered), 1u) << out;
  EXPECT_NE(out.find("media proxies 1\n"), std::string::npos) << out;

  ASSERT_EQ(Baxti({"halts", "hold"}, &out), 0) << out;
  EXPECT_EQ(out, "held 0\n");
  // The set reboots: VORX halts its media proxy, and registers it again
  // when it is back on line, the halt still outstanding.
  set->Boot();
  ASSERT_TRUE(WaitForVorxLogCount("DN:  2001 is ON line", 2)) << VorxLog();
  EXPECT_TRUE(WaitForVorxLog("Set Registration unknown state 3")) << VorxLog();
  ASSERT_EQ(Baxti({"halts", "show"}, &out), 0) << out;
  EXPECT_EQ(out, "held 1\n");
  out = Endpoints();
  EXPECT_EQ(out.find("stnx"), std::string::npos) << "the old endpoint is gone, no new one yet\n" << out;

  ASSERT_EQ(Baxti({"halts", "release"}, &out), 0) << out;
  EXPECT_EQ(out, "released 1\nheld 0\n");
  EXPECT_TRUE(farm_.WaitUntil([&] { return Count(Endpoints(), registered) == 1; }, 10s)) << Endpoints();
  out = Endpoints();
  EXPECT_EQ(Count(out, "endpoint "), 1u) << out;
  EXPECT_NE(out.find("media proxies 1\n"), std::string::npos) << out;
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.soft_key(4).find("Conf") != std::string::npos; }))
      << Why(set);

  vorx_->Signal(SIGTERM);
  EXPECT_EQ(vorx_->Wait(30s), std::optional<int>(0)) << vorx_->Output();
  EXPECT_EQ(AllLogs().find("outstanding MP instances"), std::string::npos) << AllLogs();
}

}  // namespace
}  // namespace kvt
