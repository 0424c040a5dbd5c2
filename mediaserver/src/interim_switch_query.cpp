// Built only while src/switch_query.cpp is not in the tree: no start-up
// query, and requests 0x01 and 0x02 answer 50.

#include "interim.h"
#include "mediaserver/switch_query.h"

namespace kvt::zbm {

int SwitchQueryAtStartup() { return err::kNotSupported; }
int SwitchQueryCallback(std::span<const std::uint8_t>) { return err::kNotSupported; }
int ReqSwitchConfiguration(ClientRecord* client) { return AnswerNotSupported(client); }
int ReqPlatformInformation(ClientRecord* client) { return AnswerNotSupported(client); }
void IpWatchTimerTick() {}

}  // namespace kvt::zbm
