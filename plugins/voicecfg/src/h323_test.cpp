// The H.323 gateway record through helmhost with kvt-h323gw running, the
// refusal when it is not, and the named objects of the shared block across
// processes: a dead mutex holder recovered, a dead maker noticed.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "testsupport/child_process.h"
#include "voicecfg/gateway_block.h"
#include "voicecfg_fixture.h"

namespace {

namespace gw = voicecfg::gateway;
using voicecfg_test::Err;
using voicecfg_test::Out;
using voicecfg_test::VoicecfgTest;

class H323 : public VoicecfgTest {
 protected:
  std::string HGet(const std::string& field) const { return Call("GetH323Info", field, "", "H323GW"); }
  std::string HSet(const std::string& field, const std::string& value) const {
    return Call("SetH323Info", field, value, "H323GW");
  }
  // Starts the gateway and waits until it has made its objects.
  void StartGateway() {
    gateway_ = std::make_unique<kvt::testsupport::ChildProcess>(kvt::testsupport::ChildProcess::Options{
        {(kvt::testsupport::BinDir() / "kvt-h323gw").string()}, {}, {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gateway_->Output().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(gateway_->Output().find("ready"), std::string::npos) << gateway_->Output();
  }
  std::unique_ptr<kvt::testsupport::ChildProcess> gateway_;
};

TEST_F(H323, WithoutTheGatewayEveryBlockFieldIsRefused) {
  const int absent = Err(16, 107);
  EXPECT_EQ(HGet("defCodec"), Out("GetH323Info", absent, ""));
  EXPECT_EQ(HSet("defCodec", "G.729"), Out("SetH323Info", absent, "G.729"));
  EXPECT_EQ(HSet("alice", "alice,2001,pw,,,G.729"), Out("SetH323Info", absent, "alice,2001,pw,,,G.729"));
  EXPECT_EQ(HGet("T1"), Out("GetH323Info", absent, ""));
  EXPECT_EQ(HGet("TList1"), Out("GetH323Info", 5, ""));
  EXPECT_EQ(HGet("ServiceName"), Out("GetH323Info", 1, "VoIP Gateway"));
  EXPECT_EQ(HGet("ServiceDescr"), Out("GetH323Info", 1, "H.323 Voice Over IP Gateway"));
  EXPECT_EQ(HGet("ServiceVer"), Out("GetH323Info", 1, "N/A"));
  EXPECT_EQ(HGet("NONE"), Out("GetH323Info", 1, ""));
}

TEST_F(H323, TerminalsAreAddedUpdatedAndDeletedThroughTheSharedBlock) {
  StartGateway();
  EXPECT_EQ(HSet("alice", "alice,2001,secret,,,G.711-uLaw"), Out("SetH323Info", 1, "alice,2001,secret,,,G.711-uLaw"));
  EXPECT_EQ(HSet("bob", "bob,2002,elevenchars,,,G.729"), Out("SetH323Info", 1, "bob,2002,elevenchars,,,G.729"));
  EXPECT_EQ(HSet("x", "x"), Out("SetH323Info", Err(5, 95), "x"));
  EXPECT_EQ(HGet("TList1"), Out("GetH323Info", 5, "T1,T2"));
  EXPECT_EQ(HGet("TList2"), Out("GetH323Info", 5, ""));
  // The terminal's password is never shown.
  EXPECT_EQ(HGet("T1"), Out("GetH323Info", 5, "alice,2001,********,0.0.0.0,Idle,G.711-uLaw"));
  EXPECT_EQ(HGet("T3"), Out("GetH323Info", Err(6, 88), ""));
  EXPECT_EQ(HGet("t2"), Out("GetH323Info", Err(4, 80), ""));
  EXPECT_EQ(HGet("T02"), Out("GetH323Info", Err(4, 80), ""));

  // An update that sends the mask back keeps the password.
  const std::string update = "alice,2005,********,10.0.0.7,1001,G.723,LARGE";
  EXPECT_EQ(HSet("alice", update), Out("SetH323Info", 1, update));
  EXPECT_EQ(HGet("T1"), Out("GetH323Info", 5, "alice,2005,********,10.0.0.7,Idle,G.723"));
  gw::Block block;
  ASSERT_EQ(block.Open(), 0u);
  EXPECT_EQ(std::string(block.get()->entries[0].passwd, 6), "secret");
  EXPECT_EQ(std::string(block.get()->entries[1].passwd, 11), "elevenchars");
  EXPECT_STREQ(block.get()->entries[0].jitterBuffer, "LARGE");

  EXPECT_EQ(HSet("Del", "bob"), Out("SetH323Info", 1, "bob"));
  EXPECT_EQ(HSet("Del", "carol"), Out("SetH323Info", Err(6, 86), "carol"));
  EXPECT_EQ(HGet("TList1"), Out("GetH323Info", 5, "T1"));

  EXPECT_EQ(HGet("defCodec"), Out("GetH323Info", 1, "G.711-uLaw"));
  EXPECT_EQ(HSet("defCodec", "G.729"), Out("SetH323Info", 1, "G.729"));
  EXPECT_EQ(HGet("defCodec"), Out("GetH323Info", 1, "G.729"));
  EXPECT_EQ(HGet("defJitBuf"), Out("GetH323Info", 1, "default"));

  // Once the gateway is gone its objects are missing again.
  gateway_->Signal(SIGTERM);
  ASSERT_EQ(gateway_->Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(HSet("defCodec", "G.723"), Out("SetH323Info", Err(16, 107), "G.723"));
}

// Runs `child` in a forked process and waits for it.
template <typename F>
int InChild(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GatewayObjects, ADeadMutexHolderIsRecoveredAndADeadMakerIsNoticed) {
  kvt::testsupport::TempRoot root;
  gw::NamedObject mutex;
  ASSERT_EQ(mutex.Create(gw::kMutexName, gw::NamedObject::Kind::kMutex), 0u);
  // A holder that dies inside (still mapping the mutex, as a process that
  // crashes does).
  EXPECT_EQ(InChild([] {
              auto* held = new gw::NamedObject;
              return held->Open(gw::kMutexName) == 0 && held->Wait(1000) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(mutex.Wait(2000), 0u);
  // Held here, a waiter elsewhere gives up in its time.
  EXPECT_EQ(InChild([] {
              gw::NamedObject other;
              return other.Open(gw::kMutexName) == 0 && other.Wait(200) == kvt::err::kWaitTimeout ? 0 : 1;
            }),
            0);
  EXPECT_EQ(mutex.Release(), 0u);

  // An event whose maker is gone is missing, and a waiter notices its death.
  const pid_t maker = ::fork();
  if (maker == 0) {
    gw::NamedObject event;
    if (event.Create("TestEvent", gw::NamedObject::Kind::kAutoEvent) != 0) _exit(1);
    ::usleep(300000);
    _exit(0);
  }
  gw::NamedObject event;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (event.Open("TestEvent") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(event.IsOpen());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Wait(10000), kvt::err::kInvalidHandle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::waitpid(maker, nullptr, 0);
  event.Close();
  EXPECT_EQ(event.Open("TestEvent"), kvt::err::kFileNotFound);
}

}  // namespace
