#include "mediaserver/media/media_channels.h"

#include "mediaserver/server/dispatch.h"
#include "mediaserver/tree/tree_model.h"

namespace kvt::zbm {

// Not built yet: no media channel is ever opened, so there is nothing to
// release, show or unload, and each call that answers says "not available".
int MediaChannelReleaseClient(ClientRecord*) { return err::kNotSupported; }
int MediaChannelText(char*, std::size_t, std::size_t) { return err::kNotSupported; }
void T38UnloadTimerTick() {}

void MediaHandlersRegister() {
  ClientHooks hooks;
  hooks.release = MediaChannelReleaseClient;
  ClientHooksAdd(hooks);
  TreeResourceTextSet(kTreeMedia, MediaChannelText);
}

}  // namespace kvt::zbm
