// The OAM client against the fake server over the real pipe: exact request
// bytes, the set list in chunks, and each fault giving its error in bounded
// time.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/temp_root.h"
#include "voicecfg/oam.h"
#include "voicecfgtest/fake_oam.h"

namespace {

using voicecfg::PelivoxHVO;
using voicecfg::VCFG_ERR;
using voicecfg::VCFG_SYSERR;
using voicecfgtest::Fault;
using voicecfgtest::FakeOamServer;
using voicecfgtest::MakeRecord;
using Bytes = std::vector<std::uint8_t>;

// Members are built in order and destroyed in reverse, so the temporary root exists before the
// server starts and outlives it.
class OamClient : public ::testing::Test {
 protected:
  kvt::testsupport::TempRoot root_;
  FakeOamServer server_;
};

// Compares whole messages, so a change in length word, type, byte order or terminator shows up.
// Mode 0 is given a password too, to prove that it is not sent.
TEST_F(OamClient, EachSenderWritesItsRequestAsVorxReadsIt) {
  ASSERT_TRUE(server_.ok());
  struct Case {
    std::function<int(PelivoxHVO&)> send;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {[](PelivoxHVO& h) { return h.setLogo("Hello"); }, {9, 0, 1, 'H', 'e', 'l', 'l', 'o', 0}},
      {[](PelivoxHVO& h) { return h.setRegMode(0, "abc"); }, {4, 0, 2, 0}},
      {[](PelivoxHVO& h) { return h.setRegMode(1, "abc"); }, {8, 0, 2, 1, 'a', 'b', 'c', 0}},
      {[](PelivoxHVO& h) { return h.deregisterTerm(0, nullptr); }, {4, 0, 5, 0}},
      {[](PelivoxHVO& h) { return h.deregisterTerm(1, "2221"); }, {9, 0, 5, 1, '2', '2', '2', '1', 0}},
      {[](PelivoxHVO& h) { return h.downloadImage2Term(1, "2221,2222"); },
       {14, 0, 3, 1, '2', '2', '2', '1', 0, '2', '2', '2', '2', 0}},
      {[](PelivoxHVO& h) { return h.setCodec4Dn(0x2221, 5); }, {12, 0, 7, 1, 0x21, 0x22, 0, 0, 5, 0, 0, 0}},
      {[](PelivoxHVO& h) { return h.setJitBuf4Dn(1, 3); }, {12, 0, 9, 1, 1, 0, 0, 0, 3, 0, 0, 0}},
      {[](PelivoxHVO& h) { return h.setAutoAssignDnMode(1); }, {4, 0, 8, 1}},
      {[](PelivoxHVO& h) { return h.setFeatureTableUpdate(); }, {3, 0, 13}},
      {[](PelivoxHVO& h) { return h.RHDP4Dn(0x2221); }, {12, 0, 14, 1, 0x21, 0x22, 0, 0, 1, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Clearing the log and using a new client for each case ties the single logged request to that
    // case.
    server_.ClearRequests();
    PelivoxHVO hvo;
    EXPECT_EQ(cases[i].send(hvo), 1) << "case " << i;
    // Must be an ASSERT: the next line reads element 0, which an empty log does not have.
    ASSERT_EQ(server_.Requests().size(), 1u) << "case " << i;
    EXPECT_EQ(server_.Requests()[0], cases[i].bytes) << "case " << i;
  }
}

// One client takes two refusals in a row, which shows that a negative status does not spoil the
// connection for the next request.
TEST_F(OamClient, RefusalsAndRequestsNeverSent) {
  ASSERT_TRUE(server_.ok());
  server_.SetStatus(-3);
  PelivoxHVO hvo;
  EXPECT_EQ(hvo.setCodec4Dn(0x2221, 9), VCFG_ERR(21, 203));
  // Request 4 is not served by VORX.
  EXPECT_EQ(hvo.setLogFile("x.log"), VCFG_ERR(21, 201));
  // From here on the log must stay empty, since the calls below are turned down before anything is
  // written to the pipe.
  server_.ClearRequests();
  EXPECT_EQ(hvo.downloadImage2Term(0, "2221"), VCFG_ERR(16, 50));
  EXPECT_EQ(hvo.deregisterTerm(1, nullptr), VCFG_ERR(5, 46));
  // A list that would pass what VORX reads would never be answered.
  EXPECT_EQ(hvo.deregisterTerm(1, std::string(400, '1').c_str()), VCFG_ERR(5, 29));
  EXPECT_TRUE(server_.Requests().empty());
}

// Twenty-three sets arrive as 10, 10 and 3, so the requests start at rows 0, 10 and 20. The last
// set has DN 0x2200 + 22 = 0x2216.
TEST_F(OamClient, TheSetListComesInChunksAskedForByTheNextRow) {
  ASSERT_TRUE(server_.ok());
  std::vector<voicecfgtest::Record> sets;
  for (int i = 0; i < 23; ++i) sets.push_back(MakeRecord(0x2200 + i, i, 1, "10.0.0.9", "v1", 0, 0, 1));
  server_.SetSets(sets);
  PelivoxHVO hvo;
  std::vector<voicecfg::TermEntry> entries;
  ASSERT_EQ(hvo.getTermList(&entries), 1);
  ASSERT_EQ(entries.size(), 23u);
  EXPECT_EQ(entries[22].dn, 0x2216);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], (Bytes{8, 0, 6, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(requests[1], (Bytes{8, 0, 6, 0, 10, 0, 0xFF, 0xFF}));
  EXPECT_EQ(requests[2], (Bytes{8, 0, 6, 0, 20, 0, 0xFF, 0xFF}));
}

TEST_F(OamClient, AnEmptyListIsDoneWhetherVorxSaysZeroOrRefused) {
  ASSERT_TRUE(server_.ok());
  for (int more : {0, -1}) {
    server_.SetEmptyMore(more);
    PelivoxHVO hvo;
    // Starts with one element, so the test also proves that getTermList clears what the caller
    // passed in.
    std::vector<voicecfg::TermEntry> entries(1);
    EXPECT_EQ(hvo.getTermList(&entries), 1) << more;
    EXPECT_TRUE(entries.empty());
  }
}

TEST_F(OamClient, EveryFaultGivesItsErrorInBoundedTime) {
  ASSERT_TRUE(server_.ok());
  std::vector<voicecfgtest::Record> sets;
  for (int i = 0; i < 12; ++i) sets.push_back(MakeRecord(0x3000 + i, i, 1, "10.0.0.9", "", 0, 0, 1));
  server_.SetSets(sets);
  struct Case {
    Fault fault;
    int status;
    int list;
  };
  // The 30 marks the first read in recvMsg, where a missing answer runs out of time.
  const int timed_out = VCFG_SYSERR(1460, 30);
  const std::vector<Case> cases = {
      {Fault::kNoAnswer, timed_out, timed_out},
      {Fault::kShortReply, VCFG_ERR(5, 45), VCFG_ERR(5, 45)},
      {Fault::kOversizeReply, VCFG_ERR(3, 25), VCFG_ERR(3, 25)},
      {Fault::kWrongType, VCFG_ERR(5, 45), VCFG_ERR(5, 45)},
      {Fault::kDropMidReply, VCFG_SYSERR(109, 30), VCFG_SYSERR(109, 30)},
  };
  // Each fault is met by a status exchange and by a list exchange, as they use different reply
  // limits and decoders. Two waits of 400 ms stay well below the 3 second bound even when both
  // time out.
  for (const Case& c : cases) {
    server_.SetFault(c.fault);
    const auto start = std::chrono::steady_clock::now();
    PelivoxHVO status;
    status.setReplyWaitMs(400);
    EXPECT_EQ(status.setAutoAssignDnMode(1), c.status) << static_cast<int>(c.fault);
    PelivoxHVO list;
    list.setReplyWaitMs(400);
    std::vector<voicecfg::TermEntry> entries;
    EXPECT_EQ(list.getTermList(&entries), c.list) << static_cast<int>(c.fault);
    EXPECT_TRUE(entries.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // A slow answer within the wait is still an answer.
  server_.SetFault(Fault::kSlowAnswer, std::chrono::milliseconds(150));
  // The answer is delayed by 150 ms against a wait of 2000 ms, so it must arrive as an ordinary
  // success.
  PelivoxHVO slow;
  slow.setReplyWaitMs(2000);
  EXPECT_EQ(slow.setAutoAssignDnMode(0), 1);
}

// Covers openPipe alone: a connect with no server gives the error marked 20, an empty name is
// refused before connecting, and an 80-character name is cut to 63.
TEST(OamClientAlone, NoServerOrNoNameFailsTheConnectAtOnce) {
  kvt::testsupport::TempRoot root;
  PelivoxHVO hvo;
  EXPECT_EQ(hvo.setAutoAssignDnMode(1), VCFG_SYSERR(2, 20));
  voicecfg::HVO_IO unnamed("");
  EXPECT_EQ(unnamed.openPipe(), VCFG_ERR(5, 21));
  voicecfg::HVO_IO long_name(std::string(80, 'p').c_str());
  EXPECT_EQ(std::string(long_name.pipeName()), std::string(63, 'p'));
}

TEST(OamWire, StatusAndChunkRepliesAreCheckedBeforeUse) {
  EXPECT_EQ(voicecfg::CheckStatusReply(Bytes{12, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0}.data(), 12), 1);
  // The bytes FE FF FF FF are -2 in little-endian order, hence 200 + 2 = 202.
  EXPECT_EQ(voicecfg::CheckStatusReply(Bytes{12, 0, 100, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}.data(), 12),
            VCFG_ERR(21, 202));
  // A length word that is not the message's size.
  EXPECT_EQ(voicecfg::CheckStatusReply(Bytes{13, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0}.data(), 12), VCFG_ERR(5, 45));
  voicecfg::TermTableChunk chunk;
  // Twenty bytes after the head are less than one record. Length word and type are right, so only
  // the whole-records test can fail.
  Bytes odd(12 + 20, 0);
  odd[0] = static_cast<std::uint8_t>(odd.size());
  odd[2] = 101;
  EXPECT_EQ(voicecfg::DecodeTermTable(odd.data(), odd.size(), &chunk), VCFG_ERR(5, 45));
  std::vector<std::uint8_t> list;
  EXPECT_EQ(voicecfg::stuffDN2MsgBuf("2221,2222", &list), 2);
  EXPECT_EQ(list, (Bytes{'2', '2', '2', '1', 0, '2', '2', '2', '2', 0}));
  list.clear();
  // An empty list still yields one item, made of the terminator alone.
  EXPECT_EQ(voicecfg::stuffDN2MsgBuf("", &list), 1);
  EXPECT_EQ(list, Bytes{0});
}

}  // namespace
