// An IP set meets the whole chain as real processes: kvt-core-emu behind the
// switch link, zebmanager serving its pipe, and vorx with its transport,
// which the emulated set reaches over UDP. The set says hello, VORX opens
// its stimulus channel at ZebManager, and the port that comes back decides
// what the set is told; bytes then pass between the core and VORX on the
// set's port and on the WELQ port.

#include "chain_fixture.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using chain::Bytes;
using chain::Find;
using chain::Has;
using chain::DisplayLine1;

using SetLinkTest = chain::ChainTest;

TEST_F(SetLinkTest, ASetThatSaysHelloGetsItsIndexThenItsStimulusPort) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("first");
  ASSERT_NE(set, nullptr);

  // The hello: the set's index, then the network watchdog of 300 s.
  const Bytes watchdog300 = {0x1E, 0x05, 0x12, 0x01, 0x2C};
  ASSERT_TRUE(WaitForMessage(set, watchdog300)) << Dump(set);
  EXPECT_EQ(set->index(), 0) << Dump(set);
  // The port: the type query and the 900-s watchdog.
  const Bytes type_query = {0x1A, 0x04, 0x01, 0x15};
  const Bytes fast = {0x1E, 0x07, 0x13, 0x00, 0x00, 0x00, 0x0A};
  const Bytes watchdog900 = {0x1E, 0x05, 0x12, 0x03, 0x84};
  ASSERT_TRUE(WaitForMessage(set, watchdog900)) << Dump(set);
  const std::vector<Bytes> messages = set->Messages();
  const int hello = Find(messages, watchdog300);
  const int query = Find(messages, type_query, hello);
  EXPECT_GE(query, 0) << Dump(set);
  EXPECT_GT(Find(messages, fast, query), query) << Dump(set);
  EXPECT_GT(Find(messages, watchdog900, query), Find(messages, fast, query)) << Dump(set);
  ASSERT_TRUE(WaitForVorxLog(" ZBM assigning port ")) << VorxLog();
  const std::string log = VorxLog();
  const std::size_t at = log.find(" ZBM assigning port ");
  unsigned port = 0;
  int index = -1;
  ASSERT_EQ(std::sscanf(log.c_str() + at, " ZBM assigning port %u to set index %d.", &port, &index), 2) << log;
  EXPECT_EQ(index, 0);
  EXPECT_GE(port, 1u);
  EXPECT_LE(port, 100u);

  // The core's bytes on the set's port reach VORX's stimulus handling, and
  // on the WELQ port its WELQ handling; the received traces show them.
  ASSERT_EQ(Menu("rx-stimulus"), 0);
  ASSERT_EQ(Menu("rx-functional"), 0);
  char handle[8];
  std::snprintf(handle, sizeof handle, "%X", port);
  ASSERT_EQ(core_control_.Run(std::string("data ") + handle + " 2105"), 0u);
  char trace[32];
  std::snprintf(trace, sizeof trace, "SM%02X<= 21 05", port);
  EXPECT_TRUE(testsupport::WaitForText(vorx_->output_path(), trace, 10s)) << vorx_->Output();
  ASSERT_EQ(core_control_.Run("welq 740300"), 0u);
  EXPECT_TRUE(testsupport::WaitForText(vorx_->output_path(), "FMFFFF<= 74 03 00", 10s)) << vorx_->Output();
  // The switch configuration's published address reached VORX.
  EXPECT_NE(VorxLog().find("ZEB reporting Published IP address of "), std::string::npos) << VorxLog();
  // VORX's queries of the known DNs reached the core on the WELQ port.
  EXPECT_TRUE(core_control_.WaitForJournal({"rx send handle=FFFF", "data=7217FFFFC02FFFFFC01000091F01"}, 10s));
}

TEST_F(SetLinkTest, WithNoPortFreeTheSetIsToldSoAndLetGo) {
  ASSERT_EQ(core_control_.Run("limit 0"), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("portless");
  ASSERT_NE(set, nullptr);
  const Bytes no_ports = DisplayLine1(" SERVER: NO PORTS LEFT  ");
  ASSERT_TRUE(WaitForMessage(set, no_ports)) << Dump(set);
  const std::vector<Bytes> messages = set->Messages();
  const int clear = Find(messages, {0x17, 0x03, 0x0A});
  EXPECT_GE(clear, 0) << Dump(set);
  EXPECT_GT(Find(messages, {0x19, 0x04, 0x00, 0x06}, clear), clear) << Dump(set);
  EXPECT_GT(Find(messages, {0x1E, 0x05, 0x12, 0x03, 0x84}, clear), clear) << Dump(set);
  ASSERT_TRUE(WaitForVorxLog("**The ZEB was unable to obtain a signalling channel for set index 0")) << VorxLog();
  // Nothing more goes to the freed row: the type query never comes.
  EXPECT_FALSE(Has(set->Messages(), {0x1A, 0x04, 0x01, 0x15})) << Dump(set);
}

}  // namespace
}  // namespace kvt
