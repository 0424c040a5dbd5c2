#include "mediaserver/server/pipe_server.h"

#include <thread>

#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/testsupport/client.h"
#include "testsupport/wait.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;

using ResponseTest = ServerTest;

TEST_F(ResponseTest, APayloadGoesOnlyWithSuccessAndAtMost136Bytes) {
  SetUpInternal();
  ClientRecord* client = &g_clients[kInternalClient];
  const Bytes big(137, 0x5A), most(136, 0x5A);
  EXPECT_EQ(ReqSendResponse(client, 1, 0x1001, 0, big), static_cast<int>(err::kInvalidData));
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(ReqSendResponse(client, 2, 0x1001, 0, most), 0);
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0].size(), 150u);
  EXPECT_EQ(ReqSendResponse(client, 3, 0x1001, 87, big), 0);
  ASSERT_EQ(Received().size(), 2u);
  zbmwire::Response response;
  ASSERT_EQ(zbmwire::DecodeResponse(Received()[1], &response), 0u);
  EXPECT_EQ(response.result, 87u);
  EXPECT_TRUE(response.payload.empty());

  EXPECT_EQ(ReqSendResponse(nullptr, 1, 0x1001, 0), static_cast<int>(err::kInvalidParameter));
  client->callback.store(nullptr);
  EXPECT_EQ(ReqSendResponse(client, 1, 0x1001, 0), static_cast<int>(err::kInvalidData));
  // A record without a pipe instance.
  EXPECT_EQ(PipeWriteMessage(Received()[0], &g_clients[4]), static_cast<int>(err::kInvalidHandle));
}

TEST_F(ResponseTest, AnAnswerForAConnectionThatHasGoneIsDropped) {
  SetUpInternal();
  const ClientRef ref = RefOf(g_clients[kInternalClient]);
  EXPECT_EQ(ReqSendResponseTo(ref, 1, 0x1051, 0), 0);
  EXPECT_EQ(Received().size(), 1u);
  SetUpInternal();  // the slot serves someone else now
  EXPECT_EQ(ReqSendResponseTo(ref, 2, 0x1051, 0), static_cast<int>(err::kInvalidHandleState));
  InternalClientClear();
  EXPECT_EQ(ReqSendResponseTo(RefOf(g_clients[kInternalClient]), 3, 0x1051, 0),
            static_cast<int>(err::kInvalidHandleState));
  EXPECT_EQ(Received().size(), 1u);
}

class PipeWriteTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(PipeServerStart(), 0);
    ASSERT_EQ(client_.Connect(), 0u);
    ASSERT_TRUE(testsupport::WaitUntil([] { return g_clients[0].connected.load() != 0; }, 2s));
    zbmwire::EncodeNotice(zbmwire::notice::kClientGone, Bytes{7, 0}, &notice_);
  }

  // Writes until a write times out; the number of writes that went.
  std::size_t FillUntilTimeout() {
    std::size_t went = 0;
    for (int i = 0; i < 100000; ++i) {
      int rc = PipeWriteMessage(notice_, &g_clients[0]);
      if (rc == static_cast<int>(err::kTimeout)) return went;
      EXPECT_EQ(rc, 0);
      ++went;
    }
    ADD_FAILURE() << "the pipe never filled";
    return went;
  }
  std::size_t ReadAll() {
    std::size_t n = 0;
    while (client_.Read(300)) ++n;
    return n;
  }

  zbmtest::Client client_;
  Bytes notice_;
};

TEST_F(PipeWriteTest, TheSystemAccountReadsAsNoUserName) {
  EXPECT_TRUE(g_clients[0].user_name.Empty());
  EXPECT_TRUE(testsupport::WaitUntil([this] { return Logged("Client 0 connected"); }, 2s));
  EXPECT_FALSE(Logged("Client 0 connected - user"));
}

TEST_F(PipeWriteTest, ThreeTimeoutsInARowDropTheClientAndAWriteThatGoesResetsTheCount) {
  std::size_t went = FillUntilTimeout();  // time-out 1
  EXPECT_EQ(PipeWriteMessage(notice_, &g_clients[0]), static_cast<int>(err::kTimeout));  // 2
  EXPECT_EQ(g_clients[0].connected.load(), 1u);
  // The client reads again: the write in flight goes, and so does the next.
  EXPECT_EQ(ReadAll(), went);
  EXPECT_EQ(PipeWriteMessage(notice_, &g_clients[0]), 0);
  EXPECT_EQ(ReadAll(), 1u);

  went = FillUntilTimeout();  // 1 again: the count was reset
  EXPECT_EQ(PipeWriteMessage(notice_, &g_clients[0]), static_cast<int>(err::kTimeout));  // 2
  EXPECT_EQ(g_clients[0].connected.load(), 1u);
  EXPECT_EQ(PipeWriteMessage(notice_, &g_clients[0]), static_cast<int>(err::kTimeout));  // 3
  EXPECT_TRUE(Logged(" disconnected due to timeouts"));
  EXPECT_TRUE(testsupport::WaitUntil([this] { return Logged(" (0) disconnected - pipe closed"); }, 3s));
  EXPECT_EQ(PipeWriteMessage(notice_, &g_clients[0]), static_cast<int>(err::kInvalidHandleState));
  // What the pipe took before the drop arrives, then the pipe ends; the
  // message that was still in flight never went.
  EXPECT_EQ(ReadAll(), went - 1);
  EXPECT_FALSE(client_.Read(100));
}


// Another thread's message while the client's own request is dispatched goes
// out no later than that request's answer, and also when the request answers
// nothing: never lost, never left waiting for a later write.
Bytes g_held_notice;
bool g_dispatch_answers = false;
int NoticeFromAnotherThreadDuringTheDispatch(ClientRecord* client) {
  std::thread([client] { EXPECT_EQ(PipeWriteMessage(g_held_notice, client), 0); }).join();
  if (g_dispatch_answers) return ReqSendResponse(client, RequestId(*client), zbmwire::ResponseCode(RequestCode(*client)), 0);
  return 0;
}

TEST_F(PipeWriteTest, AMessageFromAnotherThreadDuringADispatchGoesOutWithItsAnswerOrAtItsEnd) {
  g_held_notice = notice_;
  ASSERT_EQ(RequestHandlerSet(zbmwire::req::kSignalingDataSend, NoticeFromAnotherThreadDuringTheDispatch), 0);
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "with an answer" : "without one");
    g_dispatch_answers = answers;
    ASSERT_EQ(client_.Request(zbmwire::req::kSignalingDataSend, 5, Bytes{1, 0, 1, 0, 0x42}), 0u);
    std::optional<Bytes> first = client_.Read(2000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, notice_);
    std::optional<Bytes> second = client_.Read(answers ? 2000 : 300);
    EXPECT_EQ(second.has_value(), answers);
    if (second) {
      EXPECT_EQ(zbmtest::NoticeCode(*second), 0) << "an answer, not a second notice";
    }
  }
}

using PipeServerTest = ServerTest;

// The switch link's loss stops the pipe server from a thread of its own, at
// any time, also while start-up is still making the instances: once both
// have returned the server is either wholly up, instance 0 taking the first
// client, or wholly down.
TEST_F(PipeServerTest, AStopDuringAStartLeavesTheServerWhollyUpOrWhollyDown) {
  for (int round = 0; round < 40; ++round) {
    std::thread starter([] { PipeServerStart(); });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 20)));
    PipeServerStop();
    starter.join();
    zbmtest::Client client;
    if (PipeInstanceCount() == kPipeClients) {
      ASSERT_EQ(client.Connect(2000), 0u) << "round " << round;
      EXPECT_TRUE(testsupport::WaitUntil([] { return g_clients[0].connected.load() != 0; }, 2s))
          << "round " << round << ": the first client did not reach instance 0";
    } else {
      EXPECT_EQ(PipeInstanceCount(), 0u) << "round " << round;
      EXPECT_NE(client.Connect(0), 0u) << "round " << round << ": a stopped server took a client";
    }
    client.Close();
    PipeServerStop();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace kvt::zbm::testing
