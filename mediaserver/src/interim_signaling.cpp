// Built only while src/signaling.cpp is not in the tree: the signalling
// requests answer 50 and the switch-link callbacks take nothing.

#include "interim.h"
#include "mediaserver/signaling.h"

namespace kvt::zbm {

int ReqSignalingChannelOpen(ClientRecord* client) { return AnswerNotSupported(client); }
int ReqSignalingChannelClose(ClientRecord* client) { return AnswerNotSupported(client); }
int ReqSignalingChannelQuery(ClientRecord* client) { return AnswerNotSupported(client); }
int ReqSignalingChannelConfigure(ClientRecord* client) { return AnswerNotSupported(client); }
int ReqSignalingDataSend(ClientRecord* client) { return AnswerNotSupported(client); }
int ReqSignalingChannelDetailsSet(ClientRecord* client) { return AnswerNotSupported(client); }
int SignalingReleaseClient(ClientRecord*) { return 0; }
int CsiDriverEventCallback(std::span<const std::uint8_t>) { return err::kNotSupported; }
int CsiSignalingDataCallback(std::span<const std::uint8_t>) { return err::kNotSupported; }
int StimChannelText(char*, std::size_t, std::size_t) { return err::kNotSupported; }

}  // namespace kvt::zbm
