#pragma once
// What the ZebManager fuzz targets share: a private root removed at exit,
// the handlers registered, the log open, the API mutexes made and the fakes
// of the switch link and the resource manager in place; and the log started
// again now and then, so that the disk does not fill.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "mediaserver/app/startup.h"
#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/server/client.h"
#include "outside/zebcsi_fake.h"
#include "outside/zebresmgr_fake.h"

namespace kvt::zbm::fuzz {

inline char g_root[] = "/tmp/kvt-fuzz-XXXXXX";

inline void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

inline bool SetUpProgram(zebcsi::FakeSwitchLink* csi, zebresmgr::FakeResourceManager* rm) {
  if (::mkdtemp(g_root) == nullptr) std::abort();
  ::setenv("KVT_ROOT", g_root, 1);
  ::setenv("QRLogs", g_root, 1);
  std::atexit(RemoveRoot);
  ClientTableInit();
  ZbmHandlersRegister();
  LogOpen();
  if (ApiMutexesCreate() != 0) std::abort();
  SetOutsideLibraries(csi, rm);
  return true;
}

inline void RotateLogNowAndThen() {
  static unsigned runs = 0;
  if (++runs % 2000 == 0) {
    LogClose();
    LogOpen();
  }
}

// The input's chunks {u8 tag, u16 length (little-endian), bytes}, in order;
// a length past the end takes what is left.
template <typename Each>
void ForEachChunk(const std::uint8_t* data, std::size_t size, Each each) {
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t tag = data[at];
    std::size_t length = static_cast<std::size_t>(data[at + 1]) | (static_cast<std::size_t>(data[at + 2]) << 8);
    at += 3;
    length = std::min(length, size - at);
    each(tag, std::span<const std::uint8_t>(data + at, length));
    at += length;
  }
}

}  // namespace kvt::zbm::fuzz
