/*
 * Connects the statistics dialog to the RTP sets and media channels through two sets of hooks. One
 * serves requests about a row: whether it exists, its description and its monitoring. The other
 * repacks each sample into a block for the dialog, or closes the dialog.
 */
#include "mediaserver/gui/stats_wiring.h"

#include <cstdio>
#include <string>

#include "mediaserver/core/settings.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/drivers/rtp_stats.h"
#include "mediaserver/gui/qt_ui.h"
#include "mediaserver/media/media_channels.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/vdi/vdi_channels.h"

namespace kvt::zbm::gui {
namespace {

constexpr std::size_t kTextSize = 128;

// "a.b.c.d:port  ", the address as it lies in the message (first octet first).
std::string Endpoint(std::uint32_t address, std::uint16_t port) {
  // Reading the bytes in memory order keeps the first octet first whatever the host's byte order.
  const auto* o = reinterpret_cast<const std::uint8_t*>(&address);
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d:%d  ", o[0], o[1], o[2], o[3], port);
  return text;
}

int Describe(std::uint16_t row, StatsChannel* out) {
  if (out == nullptr || row >= kDriverSetRows) return err::kInvalidParameter;
  *out = StatsChannel{};
  out->jitter_buffer = RtpSetHasJitter(row);
  RtpSetStartTick(row, &out->start_tick);
  // Rows count from 0 and channel handles from 1, so row 0 is handle 1.
  const std::uint16_t handle = static_cast<std::uint16_t>(row + 1);
  MediaChannelConfig c;
  // Still a success: without an RTP channel the caller gets the jitter flag and start tick, and
  // the texts keep their defaults.
  if (MediaChannelGetConfig(handle, &c) != 0 || c.connection_type != kConnectionRtp) return 0;
  char text[kTextSize] = {};
  MediaChannelGetDetails(handle, text, sizeof text);
  out->source = Endpoint(g_published_address.load(), c.RtpLocalPort()) + text;
  // The buffer still holds the source details, which would show up in the destination if neither
  // lookup wrote to it.
  text[0] = '\0';
  if (DeviceNameByAddress(c.RtpRemoteAddress(), c.RtpRemotePort(), text, sizeof text) != 0)
    IpTrunkText(c.RtpRemoteAddress(), c.RtpRemotePort(), text, sizeof text);
  out->destination = Endpoint(c.RtpRemoteAddress(), c.RtpRemotePort()) + text;
  if (CodecText(c.task_type, c.caps, c.RtpFramesPerPacket(), text, sizeof text) == 0) out->codec = text;
  return 0;
}

bool Exists(std::uint16_t row) { return RtpSetExists(row) != 0; }

int Monitor(std::uint16_t row, std::uint16_t monitor, std::uint32_t enable, std::uint16_t owner) {
  return ChannelMonitorSet(row, monitor, enable, owner);
}

// Runs on the timer's thread; the dialog gets the block as a queued call.
void Updated(const RtpStatsSample& s) {
  StatsBlock block;
  block.tick = s.tick;
  for (std::size_t i = 0; i < 4; ++i) {
    block.pairs[i] = {s.kx64.Bytes(i), s.kx64.Packets(i)};
    block.pairs[4 + i] = {s.rtp.Bytes(i), s.rtp.Packets(i)};
  }
  // Jitter takes the last slots, 8 and 9, so a display of eight pairs leaves out just these.
  block.pairs[8] = {s.jitter[0], s.jitter[1]};
  block.pairs[9] = {s.jitter[2], s.jitter[3]};
  StatsDialogUpdate(block);
}

void Closed() { StatsDialogClose(); }

}  // namespace

void StatsDialogWire() {
  StatsHooksSet({Exists, Monitor, Describe});
  StatsDialogHooks hooks;
  hooks.updated = Updated;
  hooks.closed = Closed;
  StatsDialogSetHooks(hooks);
}

void StatsDialogUnwire() {
  StatsDialogSetHooks({});
  StatsHooksSet({});
}

}  // namespace kvt::zbm::gui
