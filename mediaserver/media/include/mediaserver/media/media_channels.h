#pragma once
// Media channels: their release when a client goes, their texts in the tree
// and to the resource monitors, and the delayed unload of T.38 tasks (a slot
// of the 500-ms timer table, added only when T38UnloadDelay is not 0).

#include <cstddef>
#include <cstdint>

#include "mediaserver/server/client.h"

namespace kvt::zbm {

// Not built yet: no media channel is ever opened. The release and the text
// answer 50, the tick does nothing.
int MediaChannelReleaseClient(ClientRecord* client);
int MediaChannelText(char* buffer, std::size_t size, std::size_t index);
void T38UnloadTimerTick();

// Hands the server the release of a client's media channels (after its
// signalling channels) and the tree the media items' texts; app/ calls it at
// start-up.
void MediaHandlersRegister();

}  // namespace kvt::zbm
