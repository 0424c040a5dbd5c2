// A set that registers again while its media proxy is unsettled, through
// the whole chain as real processes: the set reboots while the framework's
// halt acknowledgements are held (vorxctl baxti halts hold), or while BAXTI
// holds its registrations (vorxctl baxti registrations hold), so that its
// proxy is halting or being created when it comes back on line; once
// released it has exactly one live media proxy, and VORX stops with none
// left over.

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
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
  static bool IdleScreen(const sim::SetScreen& s) { return s.soft_key(4).find("Conf") != std::string::npos; }
  // Every log VORX wrote, its framework's included.
  std::string AllLogs() const {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(root_.log_folder()))
      out += testsupport::ReadFile(entry.path());
    return out;
  }
  // The server's data frames the set has received on its transport socket.
  static std::size_t DataFrames(sim::IpSet* set) {
    std::size_t n = 0;
    for (const sim::ReceivedDatagram& d : set->Received()) {
      if (d.socket == "transport" && d.bytes.size() >= 6 && d.bytes[4] == 2 &&
          !(d.bytes[0] == 0xFF && d.bytes[1] == 0xFF && d.bytes[2] == 0xFF && d.bytes[3] == 0xFF))
        ++n;
    }
    return n;
  }
  // How a case keeps the set's media proxy from settling, and what VORX
  // shows of the registration that comes meanwhile.
  struct Case {
    std::vector<std::string> hold, release;
    std::string released;  // the release's answer
    int reboots;           // while held
    const char* unknown_state;
  };

  // The set on line, held, rebooted, on line again, released: one live
  // media proxy at BAXTI and VORX, and none left when VORX stops.
  void Churn(const Case& c) {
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

    ASSERT_EQ(Baxti(c.hold, &out), 0) << out;
    for (int i = 0; i < c.reboots; ++i) {
      set->Boot();
      ASSERT_TRUE(WaitForVorxLogCount("DN:  2001 is ON line", static_cast<std::size_t>(i) + 2)) << VorxLog();
      // On its idle screen before it reboots again; what VORX still sends
      // after the on-line notice may be on its way.
      ASSERT_TRUE(WaitForScreen(set, IdleScreen)) << Why(set);
    }
    EXPECT_TRUE(WaitForVorxLog(std::string("Set Registration unknown state ") + c.unknown_state)) << VorxLog();
    EXPECT_EQ(Count(Endpoints(), registered), 0u) << "nothing settled yet\n" << Endpoints();

    ASSERT_EQ(Baxti(c.release, &out), 0) << out;
    EXPECT_EQ(out, c.released);
    EXPECT_TRUE(farm_.WaitUntil([&] { return Count(Endpoints(), registered) == 1; }, 10s)) << Endpoints();
    out = Endpoints();
    EXPECT_EQ(Count(out, "endpoint "), 1u) << out;
    EXPECT_NE(out.find("media proxies 1\n"), std::string::npos) << out;
    EXPECT_TRUE(WaitForScreen(set, IdleScreen)) << Why(set);

    vorx_->Signal(SIGTERM);
    EXPECT_EQ(vorx_->Wait(30s), std::optional<int>(0)) << vorx_->Output();
    EXPECT_EQ(AllLogs().find("outstanding MP instances"), std::string::npos) << AllLogs();
  }
};

// Its old proxy halting: the new registration waits for the halt.
TEST_F(ReregisterTest, ASetRegisteringAgainWhileItsHaltIsOutstandingEndsWithOneLiveMediaProxy) {
  Churn({{"halts", "hold"}, {"halts", "release"}, "released 1\nheld 0\n", 1, "3"});
}

// Its new proxy still being created when it reboots again: that proxy is
// halted once BAXTI acknowledges it, and another one made.
TEST_F(ReregisterTest, ASetRegisteringAgainWhileItsProxyIsCreatedEndsWithOneLiveMediaProxy) {
  Churn({{"registrations", "hold"}, {"registrations", "release"}, "released 1\n", 2, "1"});
}

// A set that reboots while the frames VORX sends as it goes on line are
// still arriving: VORX makes it a fresh record ("has re-reset"), and the set
// takes the new record's numbering rather than that of the frames left over
// from before, so it registers again instead of being dropped as not
// responding. The reboot lands at a few points of that last burst.
TEST_F(ReregisterTest, ASetRebootingAsItGoesOnLineRegistersAgain) {
  ASSERT_EQ(core_control_.Run("known add dn=2001 hwid=021020304050"), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = OnLine("a", 0x50, "2001");
  ASSERT_NE(set, nullptr);
  std::this_thread::sleep_for(300ms);
  const std::size_t per_boot = DataFrames(set);
  ASSERT_GT(per_boot, 6u);

  constexpr int kReboots = 4;
  for (int i = 0; i < kReboots; ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = DataFrames(set);
    set->Boot();
    const std::size_t at = before + per_boot - 1 - static_cast<std::size_t>(i);
    ASSERT_TRUE(farm_.WaitUntil([&] { return DataFrames(set) >= at; }, 30s)) << VorxLog();
    // Its reset and acknowledgements are lost until a frame of VORX's old
    // record (sent or sent again) has reached the rebooted set.
    sim::Misbehaviour lost;
    lost.loss_out = 1;
    set->SetMisbehaviour(lost);
    const std::size_t rebooted_at = DataFrames(set);
    set->Boot();
    ASSERT_TRUE(farm_.WaitUntil([&] { return DataFrames(set) > rebooted_at; }, 5s)) << VorxLog();
    set->SetMisbehaviour({});
    ASSERT_TRUE(WaitForVorxLogCount("has re-reset", static_cast<std::size_t>(2 * i) + 2, 10s)) << VorxLog();
    // Its screen was cleared by the reboot: only the new registration draws it.
    ASSERT_TRUE(WaitForScreen(set, IdleScreen, 10s)) << Why(set) << VorxLog();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(set->unacknowledged(), 0u) << Why(set);
  EXPECT_EQ(VorxLog().find("not responding"), std::string::npos) << VorxLog();
}

}  // namespace
}  // namespace kvt
