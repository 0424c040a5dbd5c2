#include "mediaserver/media/media_channels.h"

#include <string>

#include "mediaserver/server/dispatch.h"
#include "mediaserver/tree/tree_model.h"

namespace kvt::zbm {

// Not built yet: no media channel is ever opened, so there is nothing to
// release, show or unload, and each call that answers says "not available".
int MediaChannelReleaseClient(ClientRecord*) { return err::kNotSupported; }
int MediaChannelText(char*, std::size_t, std::uint16_t) { return err::kNotSupported; }
void T38UnloadTimerTick() {}

namespace {

int MediaItemText(const ClientRecord&, std::uint32_t index, std::string* text) {
  char buffer[128] = {};
  if (int rc = MediaChannelText(buffer, sizeof buffer, static_cast<std::uint16_t>(index)); rc != 0) return rc;
  *text = buffer;
  return 0;
}

}  // namespace

void MediaHandlersRegister() {
  ClientHooks hooks;
  hooks.release = MediaChannelReleaseClient;
  ClientHooksAdd(hooks);
  TreeResourceTextSet(kTreeMedia, MediaItemText);
}

}  // namespace kvt::zbm
