/*
 * Keeps the pointers to the two outside libraries in atomics, without owning them. Both are null
 * until SetOutsideLibraries runs, and again after it is called with nulls.
 */
#include "mediaserver/core/outside_libs.h"

namespace kvt::zbm {
namespace {

std::atomic<zebcsi::SwitchLink*> g_csi{nullptr};
std::atomic<zebresmgr::ResourceManager*> g_rm{nullptr};

}  // namespace

std::atomic<std::uint32_t> g_rm_status{0};
zebresmgr::MonitorRecord g_rm_monitor;
zebcsi::CodecFrameCounts g_codec_frame_counts;

void SetOutsideLibraries(zebcsi::SwitchLink* csi, zebresmgr::ResourceManager* rm) {
  g_csi.store(csi);
  g_rm.store(rm);
}

zebcsi::SwitchLink* Csi() { return g_csi.load(); }
zebresmgr::ResourceManager* Rm() { return g_rm.load(); }

}  // namespace kvt::zbm
