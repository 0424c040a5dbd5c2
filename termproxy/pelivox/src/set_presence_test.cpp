// Releasing a set: what it is told, and the stimulus port given back.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>

#include "outside/zbm_wire.h"
#include "outside/zebapi.h"
#include "platform/pipe.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/set_presence.h"
#include "testsupport/temp_root.h"

namespace kvt::vorx {
namespace {

// ZebManager's end of the pipe, enough to see which requests arrive.
class PipeWatcher {
 public:
  PipeWatcher() {
    pipe::ServerOptions options;
    options.log = [](std::string_view) {};
    EXPECT_EQ(pipe::Server::Create(zbmwire::kPipeName, options, &server_), err::kSuccess);
    accept_ = std::thread([this] { server_->Accept(5000, &connection_); });
  }
  ~PipeWatcher() {
    if (accept_.joinable()) accept_.join();
  }
  // The client's next request; nothing when none came in time.
  std::optional<zbmwire::Request> Next(int timeout_ms) {
    if (accept_.joinable()) accept_.join();
    if (!connection_) return std::nullopt;
    std::size_t got = 0;
    if (connection_->Read(buffer_.data(), buffer_.size(), &got, timeout_ms) != 0) return std::nullopt;
    zbmwire::Request request;
    if (zbmwire::DecodeRequest({buffer_.data(), got}, &request) != 0) return std::nullopt;
    return request;
  }

 private:
  std::unique_ptr<pipe::Server> server_;
  std::unique_ptr<pipe::Connection> connection_;
  std::thread accept_;
  std::array<std::uint8_t, zbmwire::kMaxRequest> buffer_{};
};

// The writers' lines of a trace, without the rows' state changes traced
// beside them.
std::string WriterLines(const std::string& trace) {
  std::string out;
  for (std::size_t at = 0, end; (end = trace.find("\r\n", at)) != std::string::npos; at = end + 2) {
    if (trace.compare(at, 12, "* Set index ") != 0) out += trace.substr(at, end + 2 - at);
  }
  return out;
}

TEST(SetPresence, ReleasingASetGivesItsStimulusPortBackAndFreesItsRow) {
  testsupport::TempRoot root;
  PipeWatcher zbm;
  ASSERT_EQ(ZebApiConnect("", [](const ZbmEvent*) { return 0; }), err::kSuccess);
  ASSERT_EQ(zbm.Next(5000)->code, zbmwire::req::kClientIdentify);

  InitSetTable();
  HighestSetIndex = 1;
  SetRowState(SetTable[0], set_state::kOnLine);
  SetTable[0].stimPort = 12;
  PortToSetVector[12] = &SetTable[0];
  SetRowState(SetTable[1], set_state::kHwidKnown);
  // What the set is told first, as the sent-PELIVOX trace shows it.
  ResetTraceForTest();
  OpenTraceWindow();
  SetShowState(kShowShown);
  ToggleTraceSelection(kMenuTxPelivox);
  ReleaseSetIndex(0);
  EXPECT_EQ(WriterLines(TraceBufferText()), "US0C[0]=> 17030A\r\n"
                               "US0C[0]=> 19040006\r\n"
                               "US0C[0]=> 171D190440" + std::string(24, ' ') + "\r\n"
                               "US0C[0]=> 1E05120000\r\n");
  ResetTraceForTest();
  EXPECT_EQ(SetTable[0].state, set_state::kFree);
  EXPECT_EQ(SetTable[0].stimPort, 0);
  EXPECT_EQ(SetForPort(12), nullptr) << "data on the old port must not reach the row's next set";
  std::optional<zbmwire::Request> released = zbm.Next(5000);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->code, zbmwire::req::kSignalingChannelClose);
  std::uint16_t port = 0;
  ASSERT_EQ(zbmwire::DecodeHandle(released->payload, &port), err::kSuccess);
  EXPECT_EQ(port, 12);

  // Without a port: no request, and the row is free all the same.
  ReleaseSetIndex(1);
  EXPECT_EQ(SetTable[1].state, set_state::kFree);
  EXPECT_FALSE(zbm.Next(300));
  ReleaseSetIndex(92);  // out of range: nothing happens
  ZebApiDisconnect(0);
}

}  // namespace
}  // namespace kvt::vorx
