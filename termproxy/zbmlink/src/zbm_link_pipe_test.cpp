// The link over ZebManager's real pipe, with a scripted ZebManager at the
// other end: the WELQ channel's set-up after its open, and a channel open
// that times out on a pipe ZebManager no longer reads.

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "outside/zbm_wire.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/zbmlink/zbm_link.h"
#include "zebapitest/fake_zebmanager.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using zebapi::testing::FakeClient;
using zebapi::testing::Message;
namespace req = zbmwire::req;

class ZbmLinkPipeTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetZbmLinkForTest();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    ASSERT_TRUE(zbm_.serving());
  }
  void TearDown() override {
    ZebApiDisconnect(0);
    ResetZbmLinkForTest();
    CoreTest::TearDown();
  }

  // The next request of the client, decoded; its payload stays valid for
  // the rest of the test.
  zbmwire::Request Next(FakeClient& client) {
    std::optional<Message> message = client.Next();
    EXPECT_TRUE(message);
    if (!message) return {};
    kept_.push_back(std::move(*message));
    zbmwire::Request request;
    EXPECT_EQ(zbmwire::DecodeRequest(kept_.back(), &request), 0);
    return request;
  }
  // A connection made by the link, with the WELQ open that follows it.
  std::unique_ptr<FakeClient> AcceptWelqOpen() {
    std::unique_ptr<FakeClient> client = zbm_.AcceptIdentified();
    EXPECT_TRUE(client);
    if (!client) return client;
    zbmwire::Request open = Next(*client);
    EXPECT_EQ(open.code, req::kSignalingChannelOpen);
    EXPECT_EQ(open.request_id, 0u);
    zbmwire::SignalingChannelOpen what;
    EXPECT_EQ(zbmwire::DecodeSignalingChannelOpen(open.payload, &what), 0);
    EXPECT_EQ(what.type, zbmwire::kChannelWelq);
    return client;
  }

  zebapi::testing::FakeZebManager zbm_;
  std::deque<Message> kept_;
};

TEST_F(ZbmLinkPipeTest, AnOpenedWelqChannelIsSetUpAndAskedForTheKnownDns) {
  ASSERT_EQ(ReconnectZebManager(), err::kSuccess);
  EXPECT_TRUE(WelqOpenPending);
  std::unique_ptr<FakeClient> client = AcceptWelqOpen();
  ASSERT_TRUE(client);
  Message reply;
  zbmwire::EncodeSignalingChannelOpenReply({0, zbmwire::kWelqHandle, 0}, &reply);
  ASSERT_TRUE(client->SendResponse(zbmwire::ResponseCode(req::kSignalingChannelOpen), 0, 0, reply));

  zbmwire::Request configure = Next(*client);
  ASSERT_EQ(configure.code, req::kSignalingChannelConfigure);
  zbmwire::SignalingChannelConfigure ranges;
  ASSERT_EQ(zbmwire::DecodeSignalingChannelConfigure(configure.payload, &ranges), 0);
  EXPECT_EQ(ranges.handle, zbmwire::kWelqHandle);
  EXPECT_EQ(ranges.ranges, (zbmwire::WelqRanges{0x72, 0x72, 0x74, 0x74, 0x6B, 0x6B}));
  for (std::uint8_t query : {0x02, 0x03, 0x20, 0x04, 0x01}) {
    zbmwire::Request send = Next(*client);
    ASSERT_EQ(send.code, req::kSignalingDataSend);
    zbmwire::SignalingDataSend data;
    ASSERT_EQ(zbmwire::DecodeSignalingDataSend(send.payload, &data), 0);
    EXPECT_EQ(data.handle, zbmwire::kWelqHandle);
    const std::vector<std::uint8_t> expected = {0x72, 0x17, 0xFF, 0xFF, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09,
                                                0x1F, query, 0x00, query, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};
    EXPECT_EQ(std::vector<std::uint8_t>(data.data.begin(), data.data.end()), expected);
  }
  EXPECT_EQ(WelqPort.load(), zbmwire::kWelqHandle);
  EXPECT_FALSE(WelqOpenPending);
}

TEST_F(ZbmLinkPipeTest, AStimulusOpenThatTimesOutConnectsAgainAndReopensTheWelqChannel) {
  ASSERT_EQ(ReconnectZebManager(), err::kSuccess);
  std::unique_ptr<FakeClient> stuck = AcceptWelqOpen();
  ASSERT_TRUE(stuck);
  // ZebManager stops reading this client: its pipe and then the requests
  // waiting for it fill up until a write waits out its two seconds.
  const std::vector<std::uint8_t> filler(zbmwire::kMaxSignalingData, 0x5A);
  err::Code rc = 0;
  for (int i = 0; i < 5000 && rc == 0; ++i) rc = ZebApiSendData(0, 12, filler.data(), filler.size());
  ASSERT_EQ(rc, err::kTimeout);

  sockaddr_in sender{};
  EXPECT_EQ(OpenStimChannel(3, sender, 2), 0);  // the reconnection's result
  EXPECT_EQ(SetTable[3].nic, 2);
  std::unique_ptr<FakeClient> fresh = AcceptWelqOpen();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(WelqOpenPending);
  EXPECT_NE(LogText().find("*** ZebManager is unable to open STIM channel; error 1460"), std::string::npos);
  EXPECT_EQ(LogText().find("**Set index 3 connecting"), std::string::npos);

  // On the new connection the set's channel opens as usual.
  sender.sin_addr.s_addr = htonl(0x0A000005);
  EXPECT_EQ(OpenStimChannel(3, sender, 0), 0);
  zbmwire::Request open = Next(*fresh);
  EXPECT_EQ(open.code, req::kSignalingChannelOpen);
  EXPECT_EQ(open.request_id, 3u);
  EXPECT_NE(LogText().find("**Set index 3 connecting [at 10.0.0.5]"), std::string::npos);
}

}  // namespace
}  // namespace kvt::vorx
