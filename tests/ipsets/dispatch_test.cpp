// The PELIVOX dispatcher behind VORX's transport, driven by emulated sets:
// resume connects, hellos, address conflicts, port-mapping discovery and
// the limit of 92 rows over two local addresses.

#include <gmock/gmock.h>

#include "nettest/netns.h"
#include "vorx_side.h"

namespace kvt::ipsets {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// In the messages of these tests the second byte is the length of the whole message, itself and
// the first byte included: 0x03 here, for three bytes.
const Bytes kResumeConnect = {0x9E, 0x03, 0x08};

// Runs a server on one loopback address and lets emulated sets talk to it over real sockets. The
// tests prepare rows of the global set table directly, send from the sets, and then compare the
// messages the sets received, the log and the rows.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { vorx.Start({Loopback(1)}); }

  // Returns only after the link is up and nothing waits for an acknowledgement, so that a test's
  // first message starts from a settled link. The checks are EXPECT because GoogleTest's ASSERT
  // macros can only be used in functions that return void.
  sim::IpSet& Connected(sim::IpSetOptions o) {
    sim::IpSet* set = farm.Add(o);
    EXPECT_NE(set, nullptr);
    set->Boot();
    EXPECT_TRUE(farm.WaitUntil([&] { return set->connected() && set->unacknowledged() == 0; }, 3s));
    return *set;
  }
  // n picks the loopback address of the set; a test that needs a second sender passes another n,
  // since the server itself sits on 1.
  sim::IpSet& Connected(const std::string& name, int n = 50) {
    return Connected(vorx.SetOptions(name, Loopback(n)));
  }

  // Row 5 as a set of DN 2205 whose loss kept its port 5; the set table
  // lock is held by the caller, who may add to the row.
  static vorx::SetDataBlock& KeptOfflineRow(const sim::IpSetOptions& set) {
    // The row is written directly instead of being built up by a registration, so each field a
    // returning set is matched or judged by has to be filled in here.
    vorx::SetDataBlock& old = vorx::SetTable[5];
    vorx::SetRowState(old, vorx::set_state::kOffline);
    old.maintain_stim_port = 1;
    old.stimPort = 5;
    // The number is held as hex digits: 0x2205 is the set that the log and the displays call 2205.
    old.dn = 0x2205;
    old.stnx = 0x105;  // the core's station number from its registration
    // A set that was on line had told its type: its messages travel
    // grouped, as its screens need.
    old.set_type_sent_to_ksu = 1;
    // The same hardware id as the set will send in its hello; without it the hello would not lead
    // to this row.
    std::copy(set.hwid.begin(), set.hwid.end(), old.hwid);
    // Kept in step by hand, because no resume connect took this row and raised the index.
    vorx::HighestSetIndex = 5;
    return old;
  }

  // Compares whole messages and counts how many equal ones have come since the set was made. A
  // caller that expects the same message again must therefore pass the running total, not 1, or
  // the wait ends at once on an earlier one.
  bool WaitMessage(sim::IpSet& set, const Bytes& message, std::size_t count = 1) {
    return farm.WaitUntil(
        [&] {
          // Messages() is read anew on each poll, and the count is taken with >=, so a surplus
          // message does not fail here; tests that care check the exact list afterwards.
          const auto all = set.Messages();
          return static_cast<std::size_t>(std::count(all.begin(), all.end(), message)) >= count;
        },
        3s);
  }

  // Declared before the farm, so it is built first and destroyed last: the sets go away while the
  // server still stands.
  VorxSide vorx;
  sim::IpSetFarm farm;
};

// Three connects in a row each get the query and leave row 0 waiting for its hello. The fourth
// gets the reset 1E0302 instead, and the row is freed.
TEST_F(DispatchTest, AResumeConnectGetsARowAndTheBasicQueryAndTheFourthInARowResetsTheSet) {
  sim::IpSet& set = Connected("s1");
  for (std::size_t n = 1; n <= 3; ++n) {
    set.SendMessages(kResumeConnect);
    ASSERT_TRUE(WaitMessage(set, B("1A040108"), n)) << n;
    EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kHello);
  }
  // Logged once for three connects: a repeated connect reuses the sender's row and does not count
  // as another set.
  EXPECT_EQ(vorx.Logged("Number of IP sets being handled is now 1"), 1);
  set.SendMessages(kResumeConnect);
  ASSERT_TRUE(WaitMessage(set, B("1E0302")));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
  EXPECT_EQ(vorx.Logged("* Receiving MULTIPLE RESUME CONNECTs from Set Index 0."), 1);
  // Datagrams of a set without a row, and a bare hello, are not taken.
  set.SendMessages(B("99040081"));
  set.SendMessages(B("9A0D07 00010210203040506002"));
  EXPECT_FALSE(farm.WaitUntil([] { return Handled::Get().Count() > 0; }, 300ms));
  EXPECT_EQ(Handled::Get().Count(), 0u);
}

// With play on, the emulated set carries the dialogue on by itself. A good hardware id earns an
// index before the missing signalling port frees the row; a bad one is refused with a text on the
// display.
TEST_F(DispatchTest, TheHelloGivesTheSetItsIndexOrFreesARowWithoutAHardwareId) {
  sim::IpSetOptions o = vorx.SetOptions("s1", Loopback(50));
  o.play = true;
  sim::IpSet& set = Connected(o);  // its reset carried the resume connect
  ASSERT_TRUE(farm.WaitUntil([&] { return set.index() == 0; }, 3s));
  // The index comes with the second message; the watchdog message may still be on its way.
  ASSERT_TRUE(WaitMessage(set, B("1E0512012C")));
  // The last four bytes of 1A0707 carry the row's index, 0 here and 00000005 where a set is given
  // row 5. ElementsAre also fixes the order and rules out further messages up to this moment.
  EXPECT_THAT(set.Messages(), ElementsAre(B("1A040108"), B("1A0707 00000000"), B("1E0512012C")));
  // Without ZebManager no signalling port can be had: the row is freed.
  ASSERT_TRUE(vorx.WaitLogged("*** Unable to open signalling port for set.", 3s));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);

  o = vorx.SetOptions("s2", Loopback(51));
  o.play = true;
  // The hello has three bytes before the id, so id byte i is hello byte i + 3: the zeros at 2 to 6
  // land in hello bytes 5 to 9. The other id bytes are not zero, and the id still counts as
  // missing.
  o.hwid = {1, 2, 0, 0, 0, 0, 0, 8, 9, 10};  // bytes 5 to 9 of its hello are zero
  sim::IpSet& nameless = Connected(o);
  ASSERT_TRUE(WaitMessage(nameless, B("1E05120000")));
  // The length 0x1D is 29: five bytes of header and the 24 characters of the text.
  Bytes invalid = B("171D190420");
  for (char c : std::string("Invalid Hardware ID of 0")) invalid.push_back(static_cast<std::uint8_t>(c));
  EXPECT_THAT(nameless.Messages(), Contains(invalid));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
}

// The row matches by hardware id, but its offline_acknowledged is not set, so the set is told its
// index 5 and then reset. ReturningSetTest covers the same return with the loss acknowledged.
TEST_F(DispatchTest, AReturningSetFindsTheRowThatKeptItsPortAndIsDisconnectedUntilItsLossWasAcknowledged) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.play = true;
  {
    // The guard ends with this block, before the set connects, so the table is not held while the
    // server has to answer.
    vorx::SetTableGuard guard(vorx::SetTableLock);
    KeptOfflineRow(o);
  }
  sim::IpSet& set = Connected(o);
  ASSERT_TRUE(WaitMessage(set, B("1E0302")));
  EXPECT_THAT(set.Messages(), ElementsAre(B("1A040108"), B("1A0707 00000005"), B("1E0512012C"), B("1E0302")));
  EXPECT_EQ(set.index(), 5);
  EXPECT_EQ(vorx.Logged("** Offline set 2205 at ["), 1);
  // A resume connect carries no hardware id, so the set first gets row 0; its hello then moves it
  // to row 5. Both rows must be free in the end.
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
  EXPECT_EQ(VorxSide::StateOf(5), vorx::set_state::kFree);
}

// Row 3 belongs to a, and b shares its address but not its port. b may deliver the report 960512
// without disturbing the row, but any other message from it counts as a conflict and costs a its
// row as well.
TEST_F(DispatchTest, AnotherPortOfTheSetsAddressMayOnlySendTheAudioReportAndAnythingElseResetsBoth) {
  sim::IpSetOptions o = vorx.SetOptions("a", Loopback(50));
  o.index = 3;
  sim::IpSet& a = Connected(o);
  VorxSide::PutOnLine(3, a);
  sim::IpSet& b = *farm.Twin(a, "b");
  b.Boot();
  ASSERT_TRUE(farm.WaitUntil([&] { return b.connected() && b.unacknowledged() == 0; }, 3s));

  a.SendMessages(B("99040081 990400C3"));
  ASSERT_TRUE(farm.WaitUntil([&] { return Handled::Get().Count() >= 2; }, 3s));
  // Two messages in one datagram: the second, 99040082, must be dropped without a reset, whereas
  // the same kind of message at the head of a datagram brings the conflict further down.
  b.SendMessages(B("9605120001 99040082"));  // only the first message is taken
  ASSERT_TRUE(farm.WaitUntil([&] { return Handled::Get().Count() >= 3; }, 3s));
  // Waits for something that must not happen: the 200 ms give a surplus message time to arrive
  // before the list is judged.
  EXPECT_FALSE(farm.WaitUntil([&] { return Handled::Get().Count() > 3; }, 200ms));
  const auto handled = Handled::Get().Take();
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[0].set_index, 3);
  EXPECT_EQ(handled[0].message, B("99040081"));
  EXPECT_EQ(handled[1].message, B("990400C3"));
  EXPECT_EQ(handled[2].message, B("9605120001"));
  EXPECT_EQ(VorxSide::StateOf(3), vorx::set_state::kOnLine);

  b.SendMessages(B("99040083"));
  ASSERT_TRUE(WaitMessage(a, B("1E0302")));
  ASSERT_TRUE(WaitMessage(b, B("1E0302")));
  EXPECT_EQ(VorxSide::StateOf(3), vorx::set_state::kFree);
  EXPECT_EQ(vorx.Logged("*** Set 2203 IP address or port conflict. Expecting from  "), 1);
  EXPECT_EQ(vorx.Logged("Sending RESET to both IP addresses."), 1);
  // Still 3 after Take(): the message that caused the conflict never reached the set handler.
  EXPECT_EQ(Handled::Get().Count(), 3u);

  // From another address even the audio report is a conflict.
  o = vorx.SetOptions("c", Loopback(52));
  o.index = 4;
  sim::IpSet& c = Connected(o);
  VorxSide::PutOnLine(4, c);
  o = vorx.SetOptions("d", Loopback(53));
  o.index = 4;
  sim::IpSet& d = Connected(o);
  d.SendMessages(B("9605120001"));
  // Both sides are reset, the rightful owner c too, and the report is not handed on, so the count
  // stays at 3.
  ASSERT_TRUE(WaitMessage(c, B("1E0302")));
  ASSERT_TRUE(WaitMessage(d, B("1E0302")));
  EXPECT_EQ(Handled::Get().Count(), 3u);
}

// Several messages may share a datagram, and each one's length byte leads to the next. The walk
// stops at the first that does not fit, but the messages before it have already been handed on.
TEST_F(DispatchTest, TheMessageWalkHandsOnWhatPrecedesAMessageRunningPastTheDatagramOrItsLimit) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.index = 0;
  sim::IpSet& set = Connected(o);
  VorxSide::PutOnLine(0, set);
  // The second message's length byte reaches past 200 bytes.
  set.SendMessages(B("99040081 99C800 01020304050607"));
  // The length 0xC8 is 200, and the first message takes four bytes before it, so the second would
  // end at 204 or later.
  ASSERT_TRUE(vorx.WaitLogged("Incoming packet exceeds MAX_PACKET_SIZE", 3s));
  // This one ends within 200 bytes but past the datagram: not handed on, not logged.
  set.SendMessages(B("990400C3 991400 010203"));
  // The second message claims 0x14, 20 bytes, but only six are there. The first one must still
  // arrive as the second handled message of the test.
  ASSERT_TRUE(farm.WaitUntil([&] { return Handled::Get().Count() >= 2; }, 3s));
  EXPECT_FALSE(farm.WaitUntil([&] { return Handled::Get().Count() > 2; }, 200ms));
  const auto handled = Handled::Get().Take();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].message, B("99040081"));
  EXPECT_EQ(handled[1].message, B("990400C3"));
  // Exactly once, from the first datagram; the shorter overrun leaves no such line.
  EXPECT_EQ(vorx.Logged("Incoming packet exceeds MAX_PACKET_SIZE"), 1);
}

// The server asks the set to send a discovery from each of its two voice ports, and answers each
// discovery with the address and port it saw and with the network settings.
TEST_F(DispatchTest, PortMappingDiscoveryFromTheRtpAndRtcpPortsIsAnsweredWithTwoMessages) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.play = true;
  o.index = 2;
  o.private_address = "192.0.2.33";
  sim::IpSet& set = Connected(o);
  VorxSide::PutOnLine(2, set, vorx::set_state::kPortMapping);
  const sockaddr_in server = vorx.Server();
  // The request and the answer both carry this port, so it has to be the one the server really
  // listens on.
  vorx::HvoPort = ntohs(server.sin_port);
  // s_addr is in network byte order, so its bytes in memory are the address from left to right on
  // any machine.
  const auto* ip = reinterpret_cast<const std::uint8_t*>(&server.sin_addr.s_addr);
  const std::uint8_t port_hi = static_cast<std::uint8_t>(vorx::HvoPort >> 8);
  const std::uint8_t port_lo = static_cast<std::uint8_t>(vorx::HvoPort);
  // Row 2's RTP port and, one above it, its RTCP port. Both requests go out before any answer is
  // awaited.
  for (std::uint16_t port : {51004, 51005}) {
    const Bytes request = {0x16,
                           0x0B,
                           0x3B,
                           static_cast<std::uint8_t>(port >> 8),
                           static_cast<std::uint8_t>(port),
                           port_hi,
                           port_lo,
                           ip[0],
                           ip[1],
                           ip[2],
                           ip[3]};
    ASSERT_EQ(vorx::SendPacketToSet(2, request.data(), static_cast<std::uint16_t>(request.size()), 1, 0), 1);
  }
  // The port is sent high byte first: 0xC73C is 51004. The length 0x09 counts all nine bytes,
  // which end in the private address the set reported.
  Bytes rtp_answer = {0x16, 0x09, 0x3C, 0xC7, 0x3C, 192, 0, 2, 33};
  Bytes network = {0x1E, 0x11, 0x16,  0x00,  0xC7,  0x3C,  port_hi, port_lo, 0,
                   0,    4,    ip[0], ip[1], ip[2], ip[3], 0,       0};
  ASSERT_TRUE(WaitMessage(set, rtp_answer));
  ASSERT_TRUE(WaitMessage(set, network));
  // Only the low byte of the port differs for the second pair: 0xC73D is 51005. It sits at offset
  // 4 in one message and at offset 5 in the other.
  rtp_answer[4] = network[5] = 0x3D;
  ASSERT_TRUE(WaitMessage(set, rtp_answer));
  ASSERT_TRUE(WaitMessage(set, network));
  vorx::SetTableGuard guard(vorx::SetTableLock);
  const vorx::SetDataBlock& row = vorx::SetTable[2];
  EXPECT_EQ(row.voice_data_port, 51004);  // no address translation on loopback
  EXPECT_EQ(row.voice_control_port, 51005);
  EXPECT_EQ(std::string(row.pre_nat_local_address, 8), "c0000221");
}

// Raw datagrams go around the set's link. Two are refused for their port and one is no discovery
// at all; none may write a voice port into the row or move its state.
TEST_F(DispatchTest, ABadPortMappingOrAStraightDatagramChangesNothing) {
  sim::IpSet& set = Connected("s");
  VorxSide::PutOnLine(0, set, vorx::set_state::kPortMapping);
  set.SendRaw(B("00000000 9600 11 0001 7F000001"));  // port below the voice ports
  set.SendRaw(B("00000000 9600 11 C7A0 7F000001"));  // the port of set 80, beyond the rows
  set.SendRaw(B("00000000 7700 11 C738 7F000001"));  // not a discovery
  // This line belongs to the datagram sent last, so the two before it should have been dealt with
  // when it appears.
  ASSERT_TRUE(vorx.WaitLogged("***VORX is receiving straight UDP msg from IP set ", 3s));
  EXPECT_EQ(vorx.Logged("** Receiving bad port mapping for RTP/RTCP port."), 2);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::SetTable[0].voice_data_port, 0);
  EXPECT_EQ(vorx::SetTable[0].state, vorx::set_state::kPortMapping);
}

// The row must say that its firmware can be downloaded, and name a version, before the corrupt
// datagram comes. The set then sees two display lines and stays on line, with subState 1 showing
// the replacement has begun.
TEST_F(DispatchTest, ACorruptDatagramFromASetWithDownloadableFirmwareHasItsFirmwareReplaced) {
  sim::IpSet& set = Connected("s");
  VorxSide::PutOnLine(0, set);
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[0].setCharacteristics.bDownloadableFirmware = 1;
    vorx::SetTable[0].setCharacteristics.pFirmwareVersionString = "0602B71";
  }
  set.SendPayload(B("00000000 16040000"));  // no message from a set
  // The lengths include the five header bytes: 0x14 is 20 for 15 characters, 0x1B is 27 for 22.
  // The four spaces that end the second text count, so they must not be trimmed.
  Bytes line1 = B("1714190400"), line2 = B("171B190420");
  for (char c : std::string("Set misbehaving")) line1.push_back(static_cast<std::uint8_t>(c));
  for (char c : std::string("Replacing firmware    ")) line2.push_back(static_cast<std::uint8_t>(c));
  ASSERT_TRUE(WaitMessage(set, line1));
  ASSERT_TRUE(WaitMessage(set, line2));
  EXPECT_EQ(vorx.Logged("*** Receiving corrupt PELIVOX msg from set "), 1);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::SetTable[0].state, vorx::set_state::kOnLine);
  EXPECT_EQ(vorx::SetTable[0].subState, 1);
  EXPECT_EQ(Handled::Get().Count(), 0u);
}

// A display message as VORX builds it: 0x17, its length, the header, the text.
Bytes Display(const std::string& header, const std::string& text) {
  // The length is not known yet; its place is held by 0 and filled in once the text is there.
  // Display("1902", "2205") gives 08: two bytes, two of header and four of text. The total has to
  // fit one byte.
  Bytes m = {0x17, 0};
  const Bytes h = B(header);
  m.insert(m.end(), h.begin(), h.end());
  m.insert(m.end(), text.begin(), text.end());
  m[1] = static_cast<std::uint8_t>(m.size());
  return m;
}

// Row `index` holds stimulus port `port`, as ZebManager's assignment leaves it.
void HoldPort(int index, std::uint16_t port) {
  // Takes the table lock itself, so callers use it outside their own guards. The row and the
  // vector must agree: the row names its port, and the vector leads from the port back to the row.
  vorx::SetTableGuard guard(vorx::SetTableLock);
  vorx::SetTable[static_cast<std::size_t>(index)].stimPort = port;
  vorx::PortToSetVector[port] = &vorx::SetTable[static_cast<std::size_t>(index)];
}

// A set that connects anew on a row in use starts over at the hello. Its port is closed and
// forgotten on both sides, unless maintain_stim_port asks to keep it.
TEST_F(DispatchTest, AResumeConnectOnARowInUseGivesBackItsPortUnlessThePortIsKept) {
  sim::IpSet& set = Connected("s");
  struct Case {
    std::int16_t state;
    std::int32_t maintain_stim_port;
    bool released;
  };
  const Case cases[] = {{vorx::set_state::kOnLine, 0, true},
                        {vorx::set_state::kHello, 0, true},  // waiting, and sending it again
                        {vorx::set_state::kOnLine, 1, false}};
  // The set keeps all messages over the three cases, so the number of queries to wait for grows by
  // one with each: 1, 2, 3.
  std::size_t queries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << ", kept " << c.maintain_stim_port);
    VorxSide::PutOnLine(0, set, c.state);
    HoldPort(0, 7);
    {
      vorx::SetTableGuard guard(vorx::SetTableLock);
      vorx::SetTable[0].maintain_stim_port = c.maintain_stim_port;
      // Cleared so that no case inherits the connects of the one before; the fourth in a row would
      // reset the set instead of answering it.
      vorx::SetTable[0].number_of_resume_connects_received = 0;
    }
    // The log also runs on across the cases, so only the increase since here tells whether this
    // case closed the port.
    const int closed = vorx.Logged("Closing signalling port 7 for set index 0");
    set.SendMessages(kResumeConnect);
    ASSERT_TRUE(WaitMessage(set, B("1A040108"), ++queries));
    EXPECT_EQ(vorx.Logged("Closing signalling port 7 for set index 0") - closed, c.released ? 1 : 0);
    vorx::SetTableGuard guard(vorx::SetTableLock);
    const vorx::SetDataBlock& row = vorx::SetTable[0];
    EXPECT_EQ(row.state, vorx::set_state::kHello);
    EXPECT_EQ(row.stimPort, c.released ? 0 : 7);
    // Data the core sends on a given-back port must reach no set of this row.
    EXPECT_EQ(vorx::SetForPort(7), c.released ? nullptr : &row);
  }
}

// A set whose row kept its port comes back after the core acknowledged its loss.
struct Returning {
  const char* name;
  // Fills in the characteristics of one model; the contrast and feature fields below must agree
  // with what it sets.
  int (*model)(vorx::SetCharacteristics*, std::uint8_t, std::uint8_t);
  bool contrast;    // the model sends its contrast (q6102: 5)
  bool feature;     // more than one display line: "Feature" on soft key 1
  bool lamp;        // the message-waiting lamp was lit
  bool redirected;  // another set's stimulus is redirected here
};

// GoogleTest finds this by argument lookup and prints the name when a case fails, instead of the
// bytes of the struct.
void PrintTo(const Returning& c, std::ostream* os) { *os << c.name; }

class ReturningSetTest : public DispatchTest, public ::testing::WithParamInterface<Returning> {};

// Follows a set from its hello to the screen it gets back. A plain return puts it on line with its
// labels, number and lamp; a redirected one stays offline and shows only the redirection with
// CANCEL.
TEST_P(ReturningSetTest, IsRegisteredAgainWithItsDisplayAndLampOrItsRedirectionScreen) {
  const Returning& c = GetParam();
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.play = true;
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetDataBlock& old = KeptOfflineRow(o);
    std::snprintf(old.DNdisplay, sizeof old.DNdisplay, "2205");
    std::snprintf(old.ProgramKeyLabels[0], sizeof old.ProgramKeyLabels[0], "Park");
    // The difference from the test above in which the set is reset: with the loss acknowledged,
    // the set may be registered again.
    old.offline_reported = old.offline_acknowledged = 1;
    old.msg_waiting_lamp_on = c.lamp;
    // Some value other than 0, so that the check at the end proves it was cleared.
    old.activeLines = 0x5;
    c.model(&old.setCharacteristics, 0, 0);
    if (c.redirected) {
      // The field holds the row plus one: 4 stands for row 3, whose number 2203 appears on the
      // redirection screen.
      old.StimRedirectionIndex = 1 + 3;
      vorx::SetTable[3].dn = 0x2203;
    }
  }
  sim::IpSet& set = Connected(o);
  // The message that ends each kind of screen; when it has come, the ones before it can be checked
  // without waiting. Redirection is tested first because that case has its lamp lit as well.
  const Bytes last = c.redirected ? Display("1968", "CANCEL ") : c.lamp ? B("19040001") : B("16041002");
  ASSERT_TRUE(WaitMessage(set, last));
  // The reset that must not follow, given the time to come.
  farm.WaitUntil(
      [&] {
        const std::vector<Bytes> m = set.Messages();
        return std::find(m.begin(), m.end(), B("1E0302")) != m.end();
      },
      300ms);
  // One copy taken after the waiting, so all checks below look at the same list.
  const std::vector<Bytes> got = set.Messages();
  const auto has = [&](const Bytes& m) { return std::count(got.begin(), got.end(), m) > 0; };
  EXPECT_EQ(set.index(), 5);
  EXPECT_TRUE(has(B("1E0512012C")));
  EXPECT_EQ(vorx.Logged("** Offline set 2205 at ["), 1);
  if (c.redirected) {
    EXPECT_TRUE(has(B("17050F10FF")));
    EXPECT_TRUE(has(Display("190400", "    2205 >>> 2203       ")));
    // A redirected set gets no lamp message, though its row has the lamp lit.
    EXPECT_FALSE(has(B("19040000")));
  } else {
    EXPECT_TRUE(has(B("19040000")));
    EXPECT_EQ(has(B("17042405")), c.contrast);
    EXPECT_TRUE(has(Display("191000", "Park")));
    EXPECT_TRUE(has(Display("191005", "")));
    EXPECT_TRUE(has(Display("1902", "2205")));
    EXPECT_EQ(has(Display("1908", "Feature")), c.feature);
    EXPECT_TRUE(has(B("1608170610000C18")));
    EXPECT_EQ(has(B("19040001")), c.lamp);
  }
  EXPECT_FALSE(has(B("1E0302")));
  // A contrast of -1 sends none at all.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const Bytes& m) { return m.size() >= 3 && m[0] == 0x17 && m[2] == 0x24; }),
            c.contrast ? 1 : 0);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  const vorx::SetDataBlock& row = vorx::SetTable[5];
  // While its stimulus is redirected the set keeps the offline state, although it has its index
  // and a screen. The port 5 is kept in each case.
  EXPECT_EQ(row.state, c.redirected ? vorx::set_state::kOffline : vorx::set_state::kOnLine);
  EXPECT_EQ(row.offline_acknowledged, 0);
  EXPECT_EQ(row.activeLines, 0);
  EXPECT_EQ(row.stimPort, 5);
  EXPECT_EQ(vorx::SetTable[0].state, vorx::set_state::kFree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReturningSetTest,
    ::testing::Values(Returning{"OneLineModelWithItsLampLit", vorx::InitCharacteristicsQ6102, true, false,
                                true, false},
                      Returning{"ThreeLineModel", vorx::InitCharacteristicsQ6104, false, true, false, false},
                      Returning{"Redirected", vorx::InitCharacteristicsQ6104, false, true, true, true}),
    [](const ::testing::TestParamInfo<Returning>& p) { return std::string(p.param.name); });

// An offline_record is only a remembered hardware id: the hello takes its row, but as a new set.
// The old port 9 is given back first, and a new one is then asked for.
TEST_F(DispatchTest, AHelloMatchingAnOfflineRecordTakesItsRowAndGivesItsPortBack) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.play = true;
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetDataBlock& record = vorx::SetTable[5];
    vorx::SetRowState(record, vorx::set_state::kHwidKnown);
    record.offline_record = 1;
    std::copy(o.hwid.begin(), o.hwid.end(), record.hwid);
    vorx::HighestSetIndex = 5;
  }
  // Called after the guard above has ended, because HoldPort locks the table itself.
  HoldPort(5, 9);
  sim::IpSet& set = Connected(o);
  ASSERT_TRUE(WaitMessage(set, B("1E0512012C")));
  EXPECT_THAT(set.Messages(), ElementsAre(B("1A040108"), B("1A0707 00000005"), B("1E0512012C")));
  // Without ZebManager the new port cannot be had.
  ASSERT_TRUE(vorx.WaitLogged("*** Unable to open signalling port for set.", 3s));
  EXPECT_EQ(vorx.Logged("Closing signalling port 9 for set index 5"), 1);
  EXPECT_EQ(vorx.Logged("** Offline set"), 0);  // taken as a new set, not a reconnecting one
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::SetForPort(9), nullptr);
  EXPECT_EQ(vorx::SetTable[5].stimPort, 0);
  EXPECT_EQ(vorx::SetTable[5].offline_record, 0);
  EXPECT_EQ(vorx::SetTable[0].state, vorx::set_state::kFree);
}

// Two rows stand for one sender: row 0, which the hello completes, and row 1, left from before.
// Row 1 is disconnected and its port 8 released.
TEST_F(DispatchTest, AHelloFromTheSenderOfAnotherRowInUseDisconnectsThatRow) {
  sim::IpSet& set = Connected("s");
  set.SendMessages(kResumeConnect);
  ASSERT_TRUE(WaitMessage(set, B("1A040108")));  // row 0 waits for the hello
  VorxSide::PutOnLine(1, set);                   // and row 1 still stands for the same sender
  HoldPort(1, 8);
  set.SendMessages(B("9A0D07 00010210203040506002"));
  ASSERT_TRUE(WaitMessage(set, B("1E0302")));
  // The set gets its new index 0 and then a reset, because disconnecting row 1 sends the reset to
  // the address both rows share.
  EXPECT_THAT(set.Messages(), ElementsAre(B("1A040108"), B("1A0707 00000000"), B("1E0512012C"), B("1E0302")));
  EXPECT_EQ(vorx.Logged("Relocated set detected"), 1);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::SetTable[1].state, vorx::set_state::kFree);
  EXPECT_EQ(vorx::SetForPort(8), nullptr);
}

// The port in the datagram names row 2, but the sender is at another address. The discovery must
// not redirect the set's voice or address to the stranger.
TEST_F(DispatchTest, PortMappingDiscoveryFromAnotherAddressIsLoggedAndActsOnNoSet) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.index = 2;
  sim::IpSet& set = Connected(o);
  VorxSide::PutOnLine(2, set, vorx::set_state::kPortMapping);
  sim::IpSet& stranger = Connected("x", 51);
  stranger.SendRaw(B("00000000 9600 11 C73C 7F000001"));  // set 2's RTP port
  ASSERT_TRUE(vorx.WaitLogged("*** Receiving PORT MAPPING DISCOVERY msg from unknown set ", 3s));
  // Gives either set 300 ms to receive something; the checks below then tell which of them did.
  EXPECT_FALSE(farm.WaitUntil([&] { return !set.Messages().empty() || !stranger.Messages().empty(); }, 300ms));
  EXPECT_EQ(vorx.Logged("at [" + net::FormatIpv4(Loopback(51)) + "]"), 1);
  EXPECT_TRUE(set.Messages().empty()) << "no reset and no answer";
  EXPECT_TRUE(stranger.Messages().empty());
  vorx::SetTableGuard guard(vorx::SetTableLock);
  const vorx::SetDataBlock& row = vorx::SetTable[2];
  EXPECT_EQ(row.state, vorx::set_state::kPortMapping);
  EXPECT_EQ(row.voice_data_port, 0);
  EXPECT_EQ(row.pre_nat_bin_ip, 0u);
  // The row still points to its own set, not to the sender of the discovery.
  EXPECT_EQ(row.socket_address.sin_addr.s_addr, set.address().sin_addr.s_addr);
}

// An indexed datagram that names no row in use, or a row not yet past its hello.
struct Indexed {
  // The first four bytes of the payload carry the row's index, the rest is the message. The log
  // line and the reset are separate fields because a reset can be logged for a free row without
  // the set getting one.
  const char* name;
  std::int16_t row_state;  // of row 0, the sender's; -1: no row in use
  const char* payload;
  const char* logged;  // "": nothing
  bool reset;          // the set is told to reset
  bool handled;        // the message reaches the set handler
};

void PrintTo(const Indexed& c, std::ostream* os) { *os << c.name; }

class IndexedDatagramTest : public DispatchTest, public ::testing::WithParamInterface<Indexed> {};

// First waits for what the case expects, then leaves time for anything more, and only then checks
// the exact counts. The row's state must come out unchanged in each case.
TEST_P(IndexedDatagramTest, IsDroppedResetOrHandedOn) {
  const Indexed& c = GetParam();
  sim::IpSet& set = Connected("s");
  if (c.row_state >= 0) VorxSide::PutOnLine(0, set, c.row_state);
  set.SendPayload(B(c.payload));
  const std::string logged = c.logged;
  if (!logged.empty()) {
    ASSERT_TRUE(vorx.WaitLogged(logged, 3s));
  }
  if (c.reset) {
    ASSERT_TRUE(WaitMessage(set, B("1E0302")));
  }
  if (c.handled) {
    ASSERT_TRUE(farm.WaitUntil([] { return Handled::Get().Count() >= 1; }, 3s));
  }
  // What must not follow, given the time to come.
  EXPECT_FALSE(farm.WaitUntil(
      [&] { return set.Messages().size() > (c.reset ? 1u : 0u) || Handled::Get().Count() > (c.handled ? 1u : 0u); },
      300ms));
  if (!logged.empty()) {
    EXPECT_EQ(vorx.Logged(logged), 1);
  }
  // rfind from position 0 tests for a prefix, so a reset is expected in the log just where the
  // case's own line begins with those words.
  EXPECT_EQ(vorx.Logged("Sending RESET"), logged.rfind("Sending RESET", 0) == 0 ? 1 : 0);
  EXPECT_EQ(set.Messages().size(), c.reset ? 1u : 0u);
  EXPECT_EQ(Handled::Get().Count(), c.handled ? 1u : 0u);
  if (c.row_state >= 0) {
    EXPECT_EQ(VorxSide::StateOf(0), c.row_state);
  }
}

// 0x5C is 92, one past the last row, 91. The log lines show the state as a number and the first
// three bytes of the message. A row that only knows its hardware id still lets the type report
// 9A050B through.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexedDatagramTest,
    ::testing::Values(Indexed{"IndexOf92", vorx::set_state::kOnLine, "0000 005C 99040081",
                              "*** Set index is out of range.", false, false},
                      // The free row gets nothing.
                      Indexed{"AboveTheHighestRow", -1, "0000 0003 99040081",
                              "Sending RESET to set Index 3 [state = 0]: 99 04 00", false, false},
                      Indexed{"RowWaitingForItsHello", vorx::set_state::kHello, "0000 0000 99040081",
                              "Sending RESET to set Index 0 [state = 1]: 99 04 00", true, false},
                      Indexed{"RowWithItsHardwareId", vorx::set_state::kHwidKnown, "0000 0000 99040081",
                              "Sending RESET to set Index 0 [state = 2]: 99 04 00", true, false},
                      Indexed{"TypeReportOfARowWithItsHardwareId", vorx::set_state::kHwidKnown,
                              "0000 0000 9A050B0102", "", false, true}),
    [](const ::testing::TestParamInfo<Indexed>& p) { return std::string(p.param.name); });

// Two addresses under one host name for the server, and a third on its own network for the sets.
nettest::Layout TwoAddresses() {
  nettest::Layout layout;
  layout.host_name = "kvt-vorx-host";
  layout.addresses = {{"lo", "10.77.0.1/24"}, {"lo", "10.77.0.2/24"}, {"lo", "10.77.1.1/24"}};
  layout.hosts = {{"10.77.0.1", "kvt-vorx-host"}, {"10.77.0.2", "kvt-vorx-host"}};
  return layout;
}

// Fills the table from both server addresses together: the 92 rows are shared, not counted per
// address, and the one set too many gets no answer.
TEST(DispatchOverTwoAddresses, NinetyThreeSetsGetNinetyTwoRowsAndTheLastIsRejected) {
  KVT_IN_NET_NAMESPACE(TwoAddresses());
  VorxSide vorx;
  vorx.Start({}, 7000, true);
  sim::IpSetFarm farm;
  std::vector<sim::IpSet*> sets;
  for (int i = 0; i < 93; ++i) {
    // i % 2 sends the sets to the two server addresses in turn: of 0 to 92, 47 go to the first and
    // 46 to the second. They all share one address of their own, so a row stands for more than the
    // sender's address.
    sim::IpSetOptions o = vorx.SetOptions("s" + std::to_string(i), net::Ipv4{}, i % 2);
    o.address = "10.77.1.1";
    sim::IpSet* set = farm.Add(o);
    ASSERT_NE(set, nullptr);
    set->Boot();
    sets.push_back(set);
  }
  EXPECT_EQ(ntohs(vorx.Server(1).sin_port), 7000);
  // All links are up before the first resume connect, so the race for rows is between sets that
  // are equally ready.
  ASSERT_TRUE(farm.WaitUntil(
      [&] { return std::all_of(sets.begin(), sets.end(), [](sim::IpSet* s) { return s->connected(); }); },
      10s));
  for (sim::IpSet* s : sets) s->SendMessages(kResumeConnect);
  ASSERT_TRUE(vorx.WaitLogged("*** Set table overflow; rejecting IP set.", 10s));
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        return std::count_if(sets.begin(), sets.end(),
                             [](sim::IpSet* s) { return !s->Messages().empty(); }) >= 92;
      },
      10s));
  // The 93rd set has time to get an answer it must not get.
  EXPECT_FALSE(farm.WaitUntil(
      [&] {
        return std::count_if(sets.begin(), sets.end(), [](sim::IpSet* s) { return !s->Messages().empty(); }) > 92;
      },
      300ms));
  EXPECT_EQ(std::count_if(sets.begin(), sets.end(), [](sim::IpSet* s) { return !s->Messages().empty(); }),
            92);
  EXPECT_EQ(vorx.Logged("*** Set table overflow; rejecting IP set."), 1);
  // Locked only now that the waiting is over, as the checks below read the rows directly.
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::HighestSetIndex, 91);
  int on_second_address = 0;
  for (const vorx::SetDataBlock& row : vorx::SetTable) {
    EXPECT_EQ(row.state, vorx::set_state::kHello);
    // The comparison adds 1 or 0.
    on_second_address += row.nic == 1;
  }
  // Which set is rejected depends on the order of arrival. If it is one of the 46 on the second
  // address, 45 rows remain there, otherwise 46.
  EXPECT_GE(on_second_address, 45);
}

}  // namespace
}  // namespace kvt::ipsets
