#include "mediaserver/vdi/vdi_channels.h"

#include "mediaserver/server/dispatch.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/tree/tree_model.h"

namespace kvt::zbm {

// The multiplexer is not built yet: no VDI channel is ever opened, so each
// call answers "not available".
int VdiChannelOpen(ClientRecord*, std::uint16_t*) { return err::kNotSupported; }
int VdiChannelClose(ClientRecord*, std::uint16_t) { return err::kNotSupported; }
int VdiDataSend(ClientRecord*) { return err::kNotSupported; }
int VdiChannelDetailsSet(std::uint16_t, std::uint16_t, std::string_view, zbmwire::Bytes) {
  return err::kNotSupported;
}
int VdiReleaseClient(ClientRecord*) { return err::kNotSupported; }
int VdiChannelText(char*, std::size_t, std::size_t) { return err::kNotSupported; }

void VdiHandlersRegister() {
  VdiCalls calls;
  calls.channel_open = VdiChannelOpen;
  calls.channel_close = VdiChannelClose;
  calls.data_send = VdiDataSend;
  calls.channel_details_set = VdiChannelDetailsSet;
  SignalingVdiCallsSet(calls);
  ClientHooks hooks;
  hooks.release = VdiReleaseClient;
  ClientHooksAdd(hooks);
  TreeResourceTextSet(kTreeVdi, VdiChannelText);
}

}  // namespace kvt::zbm
