// The emulated set against a server side scripted byte by byte on a real
// loopback socket, and the program with its control socket.

#include "sim/ipset.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <tuple>

#include "platform/service.h"
#include "sim/ipset_commands.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::sim {
namespace {

using ::testing::ElementsAreArray;

// The far end of the sets' link: one UDP socket that several sets can share. Nothing is answered
// by itself; datagrams wait in the socket until a test reads them, so each test must take them in
// the order they arrive, acknowledgements included.
class ScriptedServer {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname then tells which one it was.
  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // The sender is kept with the bytes, so a test can answer the right set and see through which
  // port its datagram came.
  struct Datagram {
    sockaddr_in from{};
    Bytes bytes;
  };
  // Waits for one datagram and gives nullopt on a time-out or a socket error. A datagram longer
  // than the 2048-byte buffer would be cut to it.
  std::optional<Datagram> Next(int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    socklen_t len = sizeof d.from;
    const ssize_t n =
        ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
  }
  // Empty bytes stand for nothing having come, which lets a test compare with Bytes{} to expect
  // silence.
  Bytes NextBytes(int timeout_ms = 3000) {
    auto d = Next(timeout_ms);
    return d ? d->bytes : Bytes{};
  }
  void Send(const sockaddr_in& to, const Bytes& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Turns hex into bytes, with spaces allowed between groups. Bad hex fails the test but does not
// stop it.
Bytes B(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(ParseHex(hex, &b)) << hex;
  return b;
}

// Runs sets against the scripted server. A frame is a four-byte number, a type byte (00 negative
// acknowledgement, 01 acknowledgement, 02 data), a channel byte and the payload. On channel 1 the
// set puts a four-byte prefix before its messages, FF000000 until it has an index; the server's
// frames have none. Each side numbers its own data frames.
class IpSetTest : public ::testing::Test {
 protected:
  // Overwrites the name, server port and resend time of the options passed in; the other fields
  // are the test's to choose. The 300 ms resend time keeps tests short, and any wait meant to see
  // silence has to be weighed against it.
  IpSet* Start(IpSetOptions o = {}) {
    o.name = "s" + std::to_string(++count_);
    o.server_port = server.port();
    o.retransmit_ms = 300;
    IpSet* set = farm.Add(o);
    EXPECT_NE(set, nullptr);
    set->Boot();
    return set;
  }
  // The set's reset, answered: its frames are numbered from 0x1388 on.
  sockaddr_in Connect(IpSet* set) {
    // The first reset goes out numbered FFFFFFFF. The server's negative acknowledgement names
    // 0x1388, and the set sends the reset again under that number. Waiting until nothing is
    // unacknowledged means the next data frame a test sees is 0x1389.
    auto reset = server.Next();
    EXPECT_TRUE(reset);
    EXPECT_EQ(reset->bytes, B("FFFFFFFF 0201 FF000000 9E0308"));
    server.Send(reset->from, B("00001388 0001"));
    EXPECT_EQ(server.NextBytes(), B("00001388 0201 FF000000 9E0308"));
    server.Send(reset->from, B("00001388 0101"));
    EXPECT_TRUE(farm.WaitUntil([&] { return set->unacknowledged() == 0; }, std::chrono::seconds(3)));
    return reset->from;
  }

  ScriptedServer server;
  IpSetFarm farm;
  int count_ = 0;
};

// Follows one set from its connection to a known index, and then through a repeated frame and a
// gap in the server's numbering.
TEST_F(IpSetTest, ASetConnectsAnswersTheHelloQueryAndTakesItsIndex) {
  IpSetOptions o;
  o.hwid = {0, 1, 2, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x02};
  IpSet* set = Start(o);
  const sockaddr_in at = Connect(set);

  // The server's numbering may start anywhere; the set takes 0x64 as its beginning and expects
  // 0x65 next.
  server.Send(at, B("00000064 0201 1A040108"));
  EXPECT_EQ(server.NextBytes(), B("00000064 0101"));
  // The length byte 0D is 13: three bytes of header and the ten of the hardware id.
  EXPECT_EQ(server.NextBytes(), B("00001389 0201 FF000000 9A0D07 00010210203040506002"));
  server.Send(at, B("00001389 0101"));
  server.Send(at, B("00000065 0201 1A0707 00000005"));
  EXPECT_EQ(server.NextBytes(), B("00000065 0101"));
  // The acknowledgement does not prove that the message has been acted on, so the index is waited
  // for before a query whose answer depends on it.
  EXPECT_TRUE(farm.WaitUntil([&] { return set->index() == 5; }, std::chrono::seconds(3)));
  // Eeprom, firmware version and type, now with the index in the prefix.
  server.Send(at, B("00000066 0201 1A040115"));
  EXPECT_EQ(server.NextBytes(), B("00000066 0101"));
  // One query brings three messages in one frame, each with its own length byte: 5, 10 and 4.
  EXPECT_EQ(server.NextBytes(), B("0000138A 0201 00000005 9A05000101 9A0A02 30363032423730 9A040302"));
  server.Send(at, B("0000138A 0101"));
  // A frame it has is acknowledged again; a gap gets one negative acknowledgement.
  server.Send(at, B("00000066 0201 1A040115"));
  // Acknowledged but not carried out twice, or a second answer numbered 0x138B would follow.
  EXPECT_EQ(server.NextBytes(), B("00000066 0101"));
  server.Send(at, B("00000068 0201 1E030300"));
  // 0x68 came while 0x67 was due, and the negative acknowledgement names the missing frame.
  EXPECT_EQ(server.NextBytes(), B("00000067 0001"));
  server.Send(at, B("00000069 0201 1E030300"));
  // 0x69 lies past the same gap and brings no second one.
  EXPECT_EQ(server.NextBytes(300), Bytes{});
  // The three are the hello query, the index and the version query. Neither the repeated frame nor
  // the two past the gap were delivered.
  EXPECT_EQ(set->Messages().size(), 3u);
}

// Covers both directions: keys from the set to the server, and one frame with several messages
// back.
TEST_F(IpSetTest, KeysGoOutAsPressAndReleaseAndTheScreenFollowsTheServer) {
  IpSet* set = Start();
  const sockaddr_in at = Connect(set);
  set->Key(0x05);
  // The press carries the key with 0x40 added, so key 5 goes out as 0x45; the release carries it
  // plain as 05.
  EXPECT_EQ(server.NextBytes(), B("00001389 0201 FF000000 99040045"));
  server.Send(at, B("00001389 0101"));
  EXPECT_EQ(server.NextBytes(), B("0000138A 0201 FF000000 99040005"));
  server.Send(at, B("0000138A 0101"));
  // The sanity probe is answered; a display line and a lamp show.
  server.Send(at, B("00000064 0201 1E040480 17071904004869 19050F0C24"));
  // The frame holds three messages but is acknowledged once, before the answer to the first of
  // them.
  EXPECT_EQ(server.NextBytes(), B("00000064 0101"));
  EXPECT_EQ(server.NextBytes(), B("0000138B 0201 FF000000 9E0301"));
  server.Send(at, B("0000138B 0101"));
  const SetScreen screen = set->screen();
  EXPECT_EQ(screen.line(1).substr(0, 3), "Hi ");
  EXPECT_EQ(screen.key_lamp(12), 0x24);
}

// Clearing the record of what was received and delivered must not touch the link's numbering or
// the screen.
TEST_F(IpSetTest, ForgettingItsHistoryKeepsItsLinkAndScreen) {
  IpSet* set = Start();
  const sockaddr_in at = Connect(set);
  server.Send(at, B("00000064 0201 17071904004869"));
  EXPECT_EQ(server.NextBytes(), B("00000064 0101"));
  // The acknowledgement may be seen before the message is recorded; without this wait it could be
  // added after the history was cleared.
  ASSERT_TRUE(farm.WaitUntil([&] { return set->Messages().size() == 1; }, std::chrono::seconds(3)));
  set->ForgetHistory();
  EXPECT_TRUE(set->Received().empty());
  EXPECT_EQ(set->delivered_count(), 0u);
  // The numbering goes on both ways, and the screen kept what it showed.
  server.Send(at, B("00000065 0201 1E040480"));
  EXPECT_EQ(server.NextBytes(), B("00000065 0101"));
  EXPECT_EQ(server.NextBytes(), B("00001389 0201 FF000000 9E0301"));
  // Holds just the message that came after the clearing.
  EXPECT_EQ(set->Messages(), std::vector<Bytes>{B("1E040480")});
  EXPECT_EQ(set->screen().line(1).substr(0, 3), "Hi ");
}

// Two frames are outstanding at once. The negative acknowledgement names the next frame the server
// wants, so it also confirms those before it.
TEST_F(IpSetTest, ItResendsItsWindowFromANackAndAfterATimeOut) {
  IpSet* set = Start();
  const sockaddr_in at = Connect(set);
  set->SendMessages(B("990400 81"));
  set->SendMessages(B("990400 82"));
  EXPECT_EQ(server.NextBytes(), B("00001389 0201 FF000000 99040081"));
  EXPECT_EQ(server.NextBytes(), B("0000138A 0201 FF000000 99040082"));
  server.Send(at, B("0000138A 0001"));  // the first one is taken
  // The first resend answers the negative acknowledgement: 0x1389 counts as taken, and sending
  // starts again at 0x138A.
  EXPECT_EQ(server.NextBytes(), B("0000138A 0201 FF000000 99040082"));
  // The clock starts when the first resend has been read, a little after it left, so the second
  // may seem to come in under 300 ms; the 250 ms limit allows for that.
  const auto before = Clock::now();
  EXPECT_EQ(server.NextBytes(), B("0000138A 0201 FF000000 99040082"));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(250));
  server.Send(at, B("0000138A 0101"));
  EXPECT_TRUE(farm.WaitUntil([&] { return set->unacknowledged() == 0; }, std::chrono::seconds(3)));
}

// A set that restarts while the server's frames are still on their way:
// what arrives before its reset is answered belongs to the record the
// server is replacing, and the new record's numbering is taken from its
// own first frame, above or below the old one.
TEST_F(IpSetTest, AfterRestartingItTakesTheNumberingOfTheServersNewRecord) {
  // One start lies above the old record's 0x64 and one below it, so a set that compared the new
  // number with the old would fail in one of the two rounds.
  for (const char* fresh : {"00000200", "00000010"}) {
    SCOPED_TRACE(fresh);
    IpSet* set = Start();
    const sockaddr_in at = Connect(set);
    server.Send(at, B("00000064 0201 1E030300"));
    EXPECT_EQ(server.NextBytes(), B("00000064 0101"));
    // Restarting keeps the messages already recorded, so the check at the end counts from here.
    const std::size_t before = set->Messages().size();

    set->Boot();
    EXPECT_EQ(server.NextBytes(), B("FFFFFFFF 0201 FF000000 9E0308"));
    server.Send(at, B("00000065 0201 1E030300"));  // sent before the reset came in
    // The stale frame must bring no acknowledgement. The wait stays under the 300 ms resend time,
    // or the repeated reset would be read here.
    EXPECT_EQ(server.NextBytes(200), Bytes{});
    // The answer gives the set its new sending number, 0x2000 in place of the 0x1388 range.
    server.Send(at, B("00002000 0001"));
    EXPECT_EQ(server.NextBytes(), B("00002000 0201 FF000000 9E0308"));
    server.Send(at, B("00002000 0101"));
    server.Send(at, B(std::string(fresh) + " 0201 1E030300"));
    EXPECT_EQ(server.NextBytes(), B(std::string(fresh) + " 0101"));
    // One more, not two: the frame that came before the reset was answered was never delivered.
    EXPECT_TRUE(farm.WaitUntil([&] { return set->Messages().size() == before + 1; }, std::chrono::seconds(3)));
  }
}

// Turns faults on in a connected set and off again, then checks that the link still works with the
// numbering it has reached.
TEST_F(IpSetTest, MisbehavioursAreSwitchedWhileItRuns) {
  IpSet* set = Start();
  const sockaddr_in at = Connect(set);
  // The three true switches show below as a four-byte runt before a frame, the frame sent twice,
  // and no acknowledgement for 0x64.
  set->SetMisbehaviour({0, 0, true, true, true});
  server.Send(at, B("00000064 0201 1E030300"));
  set->SkipSequence();
  set->SendMessages(B("990400 81"));
  EXPECT_EQ(server.NextBytes(), B("00000000"));                         // the runt
  EXPECT_EQ(server.NextBytes(), B("0000138A 0201 FF000000 99040081"));  // 0x1389 skipped
  EXPECT_EQ(server.NextBytes(), B("00000000"));
  EXPECT_EQ(server.NextBytes(), B("0000138A 0201 FF000000 99040081"));  // and again
  // Delivered, never acknowledged.
  EXPECT_TRUE(farm.WaitUntil([&] { return set->Delivered().size() == 1; }, std::chrono::seconds(3)));
  // Back to normal behaviour; the frame still outstanding can now be acknowledged as usual.
  set->SetMisbehaviour({});
  server.Send(at, B("0000138A 0101"));
  EXPECT_TRUE(farm.WaitUntil([&] { return set->unacknowledged() == 0; }, std::chrono::seconds(3)));

  // The port-mapping request makes it send from its RTP port.
  const std::uint16_t rtp = static_cast<std::uint16_t>(52000 + (getpid() % 4000) * 2);
  // Numbered 0x65 because the set took 0x64 although it kept quiet about it. The length 0B is 11:
  // three bytes of header, the set's RTP port, the server's port and four bytes of address.
  Bytes request = B("00000065 0201 160B3B");
  request.insert(request.end(), {static_cast<std::uint8_t>(rtp >> 8), static_cast<std::uint8_t>(rtp)});
  request.insert(request.end(),
                 {static_cast<std::uint8_t>(server.port() >> 8), static_cast<std::uint8_t>(server.port())});
  request.insert(request.end(), {127, 0, 0, 1});
  server.Send(at, request);
  auto mapping = server.Next();
  while (mapping && ntohs(mapping->from.sin_port) != rtp) mapping = server.Next();  // the acknowledgement
  ASSERT_TRUE(mapping);
  // The reply names the port and address the set itself believes it sends from, here the same as
  // the server sees.
  Bytes expected = B("00000000 9600 11");
  expected.insert(expected.end(),
                  {static_cast<std::uint8_t>(rtp >> 8), static_cast<std::uint8_t>(rtp), 127, 0, 0, 1});
  EXPECT_EQ(mapping->bytes, expected);
}

// Two sets behind one NAT at 127.0.0.1: each holds the numbered voice port
// at a private address of the farm's network, and the server sees it
// through a mapping; RTP between the two stays inside, RTP to the server's
// side goes out through the mapping, and what reaches either is the set's.
TEST_F(IpSetTest, SetsBehindANatKeepTheirNumberedPortsPrivateAndSpeakOutThroughAMapping) {
  IpSetOptions nat;
  nat.nat = true;
  IpSet* a = Start(nat);
  const sockaddr_in at_a = Connect(a);
  IpSet* b = Start(nat);
  const sockaddr_in at_b = Connect(b);
  // An even number from 52000 to 59998, taken from the process id so that test runs side by side
  // seldom meet on a port. The second set uses base + 2, which leaves base + 1 free for the first.
  const std::uint16_t base = static_cast<std::uint16_t>(52000 + (getpid() % 4000) * 2);
  // High byte first, as ports stand in the messages.
  auto port_bytes = [](std::uint16_t p) { return Bytes{static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)}; };
  // The port-mapping request to each: the discovery, and where it came from.
  auto mapping = [&](const sockaddr_in& to, std::uint16_t port) {
    Bytes request = B("00000064 0201 160B3B");
    for (std::uint16_t p : {port, server.port()}) {
      const Bytes two = port_bytes(p);
      request.insert(request.end(), two.begin(), two.end());
    }
    request.insert(request.end(), {127, 0, 0, 1});
    server.Send(to, request);
    // The acknowledgement comes through the same socket and has 01 as its fifth byte, where the
    // discovery has 96. The result is empty if no discovery comes in time.
    auto d = server.Next();
    while (d && (d->bytes.size() < 5 || d->bytes[4] != 0x96)) d = server.Next();  // past the acknowledgement
    return d;
  };
  const auto from_a = mapping(at_a, base);
  const auto from_b = mapping(at_b, static_cast<std::uint16_t>(base + 2));
  ASSERT_TRUE(from_a && from_b);
  const sockaddr_in voice_a = a->voice_address(), voice_b = b->voice_address();
  // Compares two views of each set: the private address and port it reports inside the message,
  // and the mapped ones the datagram really came from.
  for (const auto& [from, voice, port] : {std::tuple{*from_a, voice_a, base}, std::tuple{*from_b, voice_b, static_cast<std::uint16_t>(base + 2)}}) {
    EXPECT_EQ(ntohs(voice.sin_port), port);
    EXPECT_EQ(from.from.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "the NAT's address";
    EXPECT_NE(ntohs(from.from.sin_port), port) << "a mapping of its own";
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&voice.sin_addr.s_addr);
    Bytes expected = B("00000000 9600 11");
    for (std::uint8_t byte : port_bytes(port)) expected.push_back(byte);
    expected.insert(expected.end(), ip, ip + 4);
    EXPECT_EQ(from.bytes, expected) << "its numbered port at its private address";
  }
  // Both sets share one /24 network with different hosts, and that network is not the one of
  // 127.0.0.1. The masks go through htonl because the addresses are in network byte order.
  EXPECT_EQ(voice_a.sin_addr.s_addr & htonl(0xFFFFFF00), voice_b.sin_addr.s_addr & htonl(0xFFFFFF00));
  EXPECT_NE(voice_a.sin_addr.s_addr, voice_b.sin_addr.s_addr);
  EXPECT_NE(voice_a.sin_addr.s_addr & htonl(0xFFFFFF00), htonl(INADDR_LOOPBACK) & htonl(0xFFFFFF00));

  // A sends to B's private port; B sends to the server, outside.
  auto transmit_open = [&](const sockaddr_in& to, const sockaddr_in& far) {
    // The length 1A is 26: 18 fixed bytes here, then the far port, the port after it and four
    // bytes of address.
    Bytes open = B("00000065 0201 161A30 FF00FF0002 00B8B8000000 C738C739");
    for (std::uint16_t p : {ntohs(far.sin_port), static_cast<std::uint16_t>(ntohs(far.sin_port) + 1)}) {
      const Bytes two = port_bytes(p);
      open.insert(open.end(), two.begin(), two.end());
    }
    // The address is already in network byte order, so its bytes can be copied as they lie.
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&far.sin_addr.s_addr);
    open.insert(open.end(), ip, ip + 4);
    server.Send(to, open);
  };
  sockaddr_in server_side{};
  server_side.sin_family = AF_INET;
  server_side.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server_side.sin_port = htons(server.port());
  // Both targets are set up before any waiting, so A's stream stays inside while B's goes out
  // during the same period.
  transmit_open(at_a, voice_b);
  transmit_open(at_b, server_side);
  // Three packets show a running stream and give the loop below something to check.
  ASSERT_TRUE(farm.WaitUntil([&] { return b->voice().rtp_received >= 3; }, std::chrono::seconds(3)))
      << b->voice().Describe();
  for (const ReceivedDatagram& d : b->Received()) {
    if (d.socket == "rtp") {
      EXPECT_EQ(d.from.sin_port, voice_a.sin_port) << "A's own port, not its mapping";
    }
  }
  // RTP begins with 0x80, its version 2 in the top bits; the sets' frames read here begin with 00,
  // so the acknowledgements are passed over.
  auto rtp = server.Next();
  while (rtp && (rtp->bytes.empty() || rtp->bytes[0] != 0x80)) rtp = server.Next();
  ASSERT_TRUE(rtp);
  EXPECT_EQ(rtp->from.sin_port, from_b->from.sin_port) << "out through B's mapping";
  // What reaches the mapping is B's.
  const int samples = 5;
  // A twelve-byte RTP header and two bytes of payload, sent to the outside port of B's mapping.
  for (int i = 0; i < samples; ++i) server.Send(from_b->from, B("80000001 00000000 00000001 FFFF"));
  EXPECT_TRUE(farm.WaitUntil(
      [&] {
        int n = 0;
        // A's stream reaches the same socket meanwhile, so the count takes just those whose source
        // is the server's port. It must be exactly five, so a doubled packet would fail too.
        for (const ReceivedDatagram& d : b->Received()) n += d.socket == "rtp" && d.from.sin_port == server_side.sin_port;
        return n == samples;
      },
      std::chrono::seconds(3)));
}

// Checks that a quiet set still takes and records messages while sending none of its own, and that
// the command interface reports the same times.
TEST_F(IpSetTest, AQuietSetOnlyAcknowledgesAndEachMessageKeepsItsDeliveryTime) {
  IpSet* set = Start();
  const sockaddr_in at = Connect(set);
  Misbehaviour quiet;
  quiet.quiet = true;
  set->SetMisbehaviour(quiet);
  const auto before = Clock::now();
  server.Send(at, B("00000064 0201 1E0512001E 17030A"));
  EXPECT_EQ(server.NextBytes(), B("00000064 0101"));
  // The reset asks for a new connect, and its own messages would answer: none leaves.
  set->SendMessages(B("990400 81"));
  server.Send(at, B("00000065 0201 1E0302"));
  EXPECT_EQ(server.NextBytes(), B("00000065 0101"));
  // 700 ms is more than twice the resend time, so a message that was merely held back for a resend
  // would show up.
  EXPECT_FALSE(server.Next(700));
  const std::vector<TimedMessage> timed = set->TimedMessages();
  ASSERT_EQ(timed.size(), 3u);
  EXPECT_EQ(timed[0].message, B("1E0512001E"));
  // Two messages in one frame become two entries, in the order they had there.
  EXPECT_EQ(timed[1].message, B("17030A"));
  EXPECT_EQ(timed[0].time, timed[1].time);  // one datagram
  EXPECT_GE(timed[0].time, before);
  EXPECT_GE(timed[2].time, timed[1].time);

  // Works on the same farm, so it finds the set already running; its own default options play no
  // part in this command.
  IpSetCommands commands(farm, {});
  const IpSetAnswer answer = commands.Run("timed " + set->name() + " 2");
  // The 2 passes over the first two entries, which leaves one of the three.
  ASSERT_EQ(answer.lines.size(), 1u);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timed[2].time.time_since_epoch()).count();
  EXPECT_EQ(answer.lines[0], std::to_string(ms) + " 1E0302");
}

// Channel 3 carries the transfer, while both sides go on with the numbering used on channel 1.
// Blocks of 4 and bursts of 2 keep it small enough to follow byte by byte.
TEST_F(IpSetTest, ItTakesAFirmwareDownloadOnChannelThree) {
  IpSetOptions o;
  o.block_size = 4;
  o.burst = 2;
  IpSet* set = Start(o);
  const sockaddr_in at = Connect(set);
  // A channel 1 message starts the download; its length 1D is 29, the whole message.
  server.Send(at, B("00000064 0201 1E1D0E 6300 726F6D2E62696E00 766572302E353400 1B58 0000 7F000001"));
  EXPECT_EQ(server.NextBytes(), B("00000064 0101"));
  EXPECT_EQ(server.NextBytes(), B("00001389 0203 80"));
  server.Send(at, B("00000065 0203 00"));
  EXPECT_EQ(server.NextBytes(), B("00000065 0103"));
  // After the opening 81 come the block size as two bytes, 0004, and the burst, 02.
  EXPECT_EQ(server.NextBytes(), B("0000138A 0203 81000402"));
  server.Send(at, B("00000066 0203 02 01020304"));
  server.Send(at, B("00000067 0203 02 05060708"));
  EXPECT_EQ(server.NextBytes(), B("00000066 0103"));
  EXPECT_EQ(server.NextBytes(), B("00000067 0103"));
  // Sent once two full blocks have come, which is one burst; each block has also been acknowledged
  // by itself.
  EXPECT_EQ(server.NextBytes(), B("0000138B 0203 82"));
  // One byte is less than the block size of 4, and that marks the end of the file. The total is 4
  // + 4 + 1 = 9 bytes.
  server.Send(at, B("00000068 0203 02 09"));
  EXPECT_TRUE(farm.WaitUntil([&] { return set->firmware_complete(); }, std::chrono::seconds(3)));
  EXPECT_THAT(set->firmware(), ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// 300 is more than one byte can count, so the sets' numbers have to spread over more than one byte
// of the part compared, bytes 3 to 7.
TEST(IpSetCommandsTest, NumberedSetsDifferWhereTheServerComparesHardwareIds) {
  IpSetFarm farm;
  IpSetOptions defaults;
  defaults.server_port = 9;  // nobody answers; the sets only need their sockets
  IpSetCommands commands(farm, defaults);
  ASSERT_EQ(commands.AddNumbered(300), 0u);
  // Equal keys fall together in the set, so its size shows whether all 300 differ.
  std::set<Bytes> keys;
  for (IpSet* set : farm.Sets()) {
    const auto& hwid = set->options().hwid;
    keys.insert(Bytes(hwid.begin() + 3, hwid.begin() + 8));
    // Bytes 2 to 6 all zero would be refused as no hardware id.
    EXPECT_FALSE(std::all_of(hwid.begin() + 2, hwid.begin() + 7, [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(keys.size(), 300u);
}

// Runs the real program as a child process: first for its help text, then with two sets steered
// through its control socket.
TEST(IpSetProgram, StartsSetsAndTakesCommandsUntilStopped) {
  testsupport::TempRoot root;
  ScriptedServer server;
  testsupport::ChildProcess help({{(testsupport::BinDir() / "kvt-ipset").string(), "--help"}, {}, {}});
  ASSERT_EQ(help.Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(help.Output().find("Usage: kvt-ipset"), std::string::npos);

  testsupport::ChildProcess program(
      {{(testsupport::BinDir() / "kvt-ipset").string(), "--server",
        "127.0.0.1:" + std::to_string(server.port()), "--address", "127.0.0.1", "--sets", "2"},
       {},
       {}});
  // The ready line must be seen before the control client connects.
  ASSERT_TRUE(testsupport::WaitForText(program.output_path(), "kvt-ipset ready", std::chrono::seconds(10)));
  // Both sets send the same reset, so it does not matter which arrives first.
  EXPECT_EQ(server.NextBytes(), B("FFFFFFFF 0201 FF000000 9E0308"));
  EXPECT_EQ(server.NextBytes(), B("FFFFFFFF 0201 FF000000 9E0308"));

  service::ControlClient client;
  ASSERT_EQ(client.Connect(kIpSetProgram, 5000), 0);
  service::ControlClient::Answer answer;
  // Request returns whether the exchange worked; answer.code tells how the command itself went, so
  // a refused command still returns 0.
  ASSERT_EQ(client.Request("add extra address=127.0.0.1 hwid=00000000000000000009 play=0", 5000, &answer), 0);
  EXPECT_EQ(answer.code, 0u);
  EXPECT_EQ(server.NextBytes(), B("FFFFFFFF 0201"));
  ASSERT_EQ(client.Request("list", 5000, &answer), 0);
  // The two sets from the command line and the one just added.
  EXPECT_EQ(answer.lines.size(), 3u);
  ASSERT_EQ(client.Request("misbehave extra loss-in=2", 5000, &answer), 0);
  EXPECT_EQ(answer.code, err::kInvalidParameter);
  ASSERT_EQ(client.Request("received nobody", 5000, &answer), 0);
  EXPECT_EQ(answer.code, err::kNotFound);
  // The program is expected to stop on SIGTERM by its own exit, with status 0.
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kvt::sim
