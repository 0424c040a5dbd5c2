#include "mediaserver/vdi/vdi_channels.h"

#include <string>

#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/signaling/signaling_tables.h"
#include "mediaserver/tree/tree_model.h"

namespace kvt::zbm::testing {
namespace {

class VdiTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SignalingTablesReset();
    TreeHandlersRegister();
    SignalingHandlersRegister();
    VdiHandlersRegister();
    TreeViewCreate();
    SetUpInternal(3, "h323gw");
  }
  void TearDown() override {
    InternalClientClear();
    TreeViewDestroy();
    SignalingVdiCallsSet({});
    ServerTest::TearDown();
  }
  std::uint32_t Result(std::uint16_t code, const Bytes& payload) {
    Received().clear();
    InternalRequest(code, ++request_id_, payload);
    zbmwire::Response response;
    EXPECT_EQ(Received().size(), 1u);
    if (Received().empty() || zbmwire::DecodeResponse(Received().back(), &response) != 0) return 0xFFFFFFFF;
    return response.result;
  }
  std::uint32_t request_id_ = 0;
};

// Until the multiplexer is built every VDI request is answered as not
// available, and nothing of the client's other channels is touched.
TEST_F(VdiTest, EveryVdiRequestAnswers50UntilTheMultiplexerIsBuilt) {
  for (std::uint8_t type : {3, 4, 6}) EXPECT_EQ(Result(zbmwire::req::kSignalingChannelOpen, Bytes{type}), 50u) << type;
  const Bytes vdi_handle = {0x01, 0xF0};
  EXPECT_EQ(Result(zbmwire::req::kSignalingChannelClose, vdi_handle), 50u);
  Bytes send;
  zbmwire::EncodeSignalingDataSend(0xF001, Bytes{1, 2, 3, 4, 5, 6}, &send);
  EXPECT_EQ(Result(zbmwire::req::kSignalingDataSend, send), 50u);
  Bytes details, record(zbmwire::kStimDetailsSize, 0);
  zbmwire::EncodeSignalingChannelDetailsSet({0xF001, zbmwire::kDetailsSetName, "x", record}, &details);
  EXPECT_EQ(Result(zbmwire::req::kSignalingChannelDetailsSet, details), 50u);

  // The tree cannot show a VDI item yet, and a client's release goes on.
  std::string text;
  EXPECT_EQ(ResourceItemText(g_clients[kInternalClient], kTreeVdi, 0, &text), 50);
  EXPECT_EQ(InternalRequest(zbmwire::req::kClientDisconnect, ++request_id_), 0);
  EXPECT_EQ(g_clients[kInternalClient].connected.load(), 0u);
}

}  // namespace
}  // namespace kvt::zbm::testing
