/*
 * Keeps the table of VDI channels, saying which client owns each one, and carries data between
 * owners and the core. Opening claims a table entry, notes the handle in the client's record and
 * adds a tree item; closing undoes these and tells the core. Data from a client is cut into pieces
 * for VdiMuxSend, while data from the core goes to the owner as a notice. The table lock is
 * released before calls into the tree or out to clients, since the tree calls back into
 * VdiChannelText, which takes it again.
 */
#include "mediaserver/vdi/vdi_channels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/tree/tree_model.h"
#include "mediaserver/vdi/vdi_mux.h"
#include "platform/bytes.h"
#include "vdi_state.h"

namespace kvt::zbm {

// Not recursive: TreeResourceAdd and TreeResourceUpdate on a VDI item end in VdiChannelText, which
// locks it, so calling them with it held would deadlock.
std::mutex g_vdi_table_lock;
// Indexed by channel. An entry without an owner is free.
std::array<VdiChannelEntry, kVdiChannels> g_vdi_channels;

namespace {

constexpr std::uint8_t kOpenFirst = 3, kOpenNumbered = 4, kOpenUip = 6;
constexpr std::uint8_t kLastNumbered = 60;
constexpr std::uint16_t kKindGateway = 3;
// With 4 header bytes and the 4 sub-header bytes a full piece makes a message of 59 bytes, under
// the 70 that VdiMuxSend accepts.
constexpr std::size_t kPieceMax = 51;
constexpr std::size_t kSubHeader = 4;
// "VDI F000" with its NUL needs 9, so the handle itself is not cut.
constexpr std::size_t kTextMin = 10;
// The first and third byte of a data message; kMoreFollows is added to the third while pieces
// remain, giving 0xB4 instead of 0x34.
constexpr std::uint8_t kDataType = 0x6F, kDataFlags = 0x34, kMoreFollows = 0x80;

// True for 0xF000 to 0xF03D. Callers work out the channel by subtracting the base, which wraps to
// a huge number for a smaller handle, so this has to be tested before the channel is used as an
// index.
bool IsVdiHandle(std::uint16_t handle) { return handle >= kVdiHandleBase && handle < kVdiHandleBase + kVdiChannels; }
// The reverse of the mapping in VdiDataReceived: channel 61 travels as 0xFF, the others under
// their own number.
std::uint8_t WireChannel(std::size_t channel) {
  return channel == kVdiUipChannel ? kVdiUipWire : static_cast<std::uint8_t>(channel);
}

// Takes the table lock for this one look, so it must not be called with the lock held, and the
// answer may be out of date once it returns.
bool Owns(const ClientRecord* client, std::size_t channel) {
  std::lock_guard<std::mutex> lock(g_vdi_table_lock);
  return channel < kVdiChannels && client != nullptr && g_vdi_channels[channel].owner == client;
}

// With the table locked: the channel a type asks for, or the error.
int ChooseChannel(std::uint8_t type, int number, std::size_t* channel) {  // number -1: none
  auto free = [](std::size_t n) { return g_vdi_channels[n].owner == nullptr; };
  switch (type) {
    case kOpenFirst:
      *channel = 0;
      return free(0) ? 0 : static_cast<int>(err::kAlreadyRegistered);
    case kOpenUip:
      *channel = kVdiUipChannel;
      return free(kVdiUipChannel) ? 0 : static_cast<int>(err::kAlreadyRegistered);
    case kOpenNumbered:
      // A missing number (-1) and a number of 0 both mean "take the lowest free one".
      if (number <= 0) {
        for (std::size_t n = 1; n <= kLastNumbered; ++n) {
          if (free(n)) {
            *channel = n;
            return 0;
          }
        }
        return err::kNoMoreItems;
      }
      // 61 is refused here too: the UIP channel can be had by its own type only.
      if (number > kLastNumbered) return err::kInvalidParameter;
      *channel = static_cast<std::size_t>(number);
      // A taken channel that was asked for by number gives 170, whereas the two fixed channels
      // give 1242.
      return free(*channel) ? 0 : static_cast<int>(err::kBusy);
    default:
      return err::kInvalidData;
  }
}

// The second byte is the length of the whole message: 0x0D for the 13 bytes of the UIP form, 0x0E
// for the 14 of the other.
std::vector<std::uint8_t> CloseMessage(std::size_t channel) {
  if (channel == kVdiUipChannel) return {0x6F, 0x0D, 0x34, 0xFF, 0x05, 0, 0, 0, 0, 0, 0xFF, 0, 0};
  return {0x6F, 0x0E, 0x34, static_cast<std::uint8_t>(channel), 0x04, 0, 0, 0, 0, 0x04, 0, 0, 0,
          static_cast<std::uint8_t>(channel == 0 ? 0x4E : 0x01)};
}

// A block that is not a "Line" record: {u32 address, u16 port, u32 address,
// u16 port, u16 flags}, laid out as stimulus details.
zbmwire::StimDetails ConvertBlock(zbmwire::Bytes block) {
  // Moves the fields to their places in a stimulus-details image and lets the usual decoder read
  // it, so both block forms end up in the same structure. Bytes not filled stay 0. The block must
  // have at least 13 bytes; the caller has checked for a whole details block.
  std::vector<std::uint8_t> image(zbmwire::kStimDetailsSize, 0);
  std::copy_n(block.begin(), 4, image.begin() + 16);       // first address
  std::copy_n(block.begin() + 4, 2, image.begin() + 22);   // its two-address port
  std::copy_n(block.begin() + 6, 4, image.begin() + 24);   // second address
  std::copy_n(block.begin() + 10, 2, image.begin() + 28);  // its port
  // Of the flags only the two lowest bits pass: 0x07 becomes 0x03.
  image[30] = block[12] & 0x3;
  zbmwire::StimDetails details;
  zbmwire::DecodeStimDetails(image, &details);
  return details;
}

}  // namespace

int VdiChannelOpen(ClientRecord* client, std::uint16_t* handle) {
  if (client == nullptr || handle == nullptr) return err::kInvalidParameter;
  const zbmwire::Bytes payload = RequestPayload(*client);
  if (payload.empty()) return err::kInvalidData;
  const std::uint8_t type = payload[0];
  // The second byte is optional; -1 marks it as missing, and ChooseChannel then picks.
  const int number = payload.size() > 1 ? payload[1] : -1;
  if (!VdiMessagingOpen()) {
    // Any other type fails at once while the channel is closed. The start comes before the table
    // lock is taken.
    if (type != kOpenUip || VdiMuxStart(1) != 0) return err::kOpenFailed;
  }
  // Open is not yet up: a type-6 open that has just started the multiplexer can still end here
  // with 21, and the client has to ask again.
  if (!VdiMessagingUp()) return err::kNotReady;
  std::size_t channel = 0;
  {
    // Choosing and claiming share one lock, so two clients asking at once cannot get the same
    // channel.
    std::lock_guard<std::mutex> lock(g_vdi_table_lock);
    if (int rc = ChooseChannel(type, number, &channel); rc != 0) return rc;
    VdiChannelEntry& e = g_vdi_channels[channel];
    // Clears whatever name and details the entry still holds before the new owner gets it.
    e = VdiChannelEntry{};
    e.owner = client;
  }
  *handle = static_cast<std::uint16_t>(kVdiHandleBase + channel);
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    client->res.vdi[channel].handle = *handle;
  }
  // Called with neither lock held, because the tree takes the client's resource_lock and, for the
  // text, the table lock. The result is ignored: without a tree the open still succeeds.
  TreeResourceAdd(client, kTreeVdi, static_cast<std::uint32_t>(channel));
  return 0;
}

int VdiChannelClose(ClientRecord* client, std::uint16_t handle) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::size_t channel = static_cast<std::size_t>(handle - kVdiHandleBase);
  if (!IsVdiHandle(handle) || !Owns(client, channel)) return err::kInvalidHandle;
  {
    std::unique_lock<std::recursive_timed_mutex> sends(VdiStimMutex(), kVdiStimWait);
    // Telling the core is tried once. If the send lock is not free in time, the message is skipped
    // and the channel is released all the same.
    if (sends.owns_lock()) {
      const std::vector<std::uint8_t> message = CloseMessage(channel);
      VdiMuxSend(message.data(), message.size());
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_vdi_table_lock);
    g_vdi_channels[channel] = VdiChannelEntry{};
  }
  // Has to come before the slot is cleared: the item's number is kept in that slot, and without it
  // the tree could not find the item to remove.
  TreeResourceRemove(client, kTreeVdi, static_cast<std::uint32_t>(channel));
  std::lock_guard<std::mutex> lock(client->resource_lock);
  client->res.vdi[channel] = ResourceSlot{};
  return 0;
}

// The payload is the handle (u16), the length (u16) and then the data, whose first 4 bytes are the
// sub-header.
int VdiDataSend(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const zbmwire::Bytes payload = RequestPayload(*client);
  std::uint16_t handle = 0, length = 0;
  zbmwire::GetU16(payload, 0, &handle);
  const std::size_t channel = static_cast<std::size_t>(handle - kVdiHandleBase);
  if (!IsVdiHandle(handle) || !Owns(client, channel)) return err::kInvalidHandle;
  if (payload.size() < 6 || !zbmwire::GetU16(payload, 2, &length)) return err::kInvalidData;
  // The size was just checked to be at least 6, so the subtraction cannot wrap.
  if (length > payload.size() - 4) return err::kInvalidParameter;
  // Without a whole sub-header there is no message to build.
  if (length < kSubHeader) return err::kInvalidData;
  const zbmwire::Bytes data = payload.subspan(4, length);
  if (LogOn(kLogVdi)) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "V%03X tx ", static_cast<unsigned>(handle & 0xFFF));
    LogHexDump(prefix, data);
  }
  // Held over the whole loop, so that the pieces of two messages do not mix on the way to the
  // core.
  std::unique_lock<std::recursive_timed_mutex> sends(VdiStimMutex(), kVdiStimWait);
  if (!sends.owns_lock()) return err::kTimeout;
  std::size_t at = kSubHeader;
  // The body runs at least once, so data made of the sub-header alone still goes out as one
  // message. With length 104, 100 bytes follow the sub-header: a piece of 51 with flags 0xB4 and
  // one of 49 with 0x34, in messages of 59 and 57 bytes.
  do {
    const std::size_t piece = std::min(kPieceMax, data.size() - at);
    const bool more = at + piece < data.size();
    // The second byte counts the whole message: 4 header bytes, 4 sub-header bytes and the piece.
    std::vector<std::uint8_t> message = {kDataType, static_cast<std::uint8_t>(piece + 8),
                                         static_cast<std::uint8_t>(kDataFlags | (more ? kMoreFollows : 0)),
                                         WireChannel(channel)};
    // Each piece repeats the sub-header; `at` starts behind it so that it is not sent again as
    // data.
    message.insert(message.end(), data.begin(), data.begin() + kSubHeader);
    message.insert(message.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + piece));
    if (int rc = VdiMuxSend(message.data(), message.size()); rc != 0) return rc;
    // A send that was accepted may still have failed or be unanswered (997). The rest of the data
    // is then not sent, and the client gets that result.
    if (const std::uint32_t pending = VdiPendingResult(); pending != 0) return static_cast<int>(pending);
    at += piece;
  } while (at < data.size());
  return 0;
}

int VdiChannelDetailsSet(ClientRecord* client, std::uint16_t handle, std::uint16_t flags, std::string_view name,
                         zbmwire::Bytes block) {
  // The whole block is required even when the flags ask for the name only.
  if (!IsVdiHandle(handle) || block.size() < zbmwire::kStimDetailsSize) return err::kInvalidParameter;
  const std::size_t channel = static_cast<std::size_t>(handle - kVdiHandleBase);
  ClientRecord* owner = nullptr;
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(g_vdi_table_lock);
    VdiChannelEntry& e = g_vdi_channels[channel];
    if (e.owner == nullptr || e.owner != client) return err::kInvalidHandle;
    owner = e.owner;
    if ((flags & zbmwire::kDetailsSetName) != 0) {
      // Starts as zeros, so the name stays NUL-ended at its longest and comparing whole arrays
      // compares the names.
      std::array<char, kNameSize> text{};
      std::copy_n(name.data(), std::min(name.size(), kNameSize - 1), text.begin());
      if (text != e.name) {
        e.name = text;
        stored = true;
      }
    }
    if ((flags & zbmwire::kDetailsSetDetails) != 0) {
      if (std::memcmp(block.data(), "Line", 4) != 0) {
        e.details = ConvertBlock(block);
        e.line_block = false;
      } else if (!e.line_block || !std::equal(e.block.begin(), e.block.end(), block.begin())) {
        // The raw bytes are kept beside the decoded details so that the same block sent again is
        // recognised and causes no new update.
        std::copy_n(block.begin(), e.block.size(), e.block.begin());
        zbmwire::DecodeStimDetails(block.first(zbmwire::kStimDetailsSize), &e.details);
        e.line_block = true;
        stored = true;
      }
    }
  }
  // The table lock is released by now: the tree update calls VdiChannelText, which takes it.
  if (stored) {
    TreeResourceUpdate(owner, kTreeVdi, static_cast<std::uint32_t>(channel));
    if (LogOn(kLogDetails)) {
      char text[kLogTextMax] = {};
      VdiChannelText(text, sizeof text, channel);
      LogDetail(kLogDetails, "VDI %X details: %s", static_cast<unsigned>(handle), SafeText(text, kLogTextMax).c_str());
    }
  }
  return 0;
}

int VdiReleaseClient(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  for (std::size_t channel = 0; channel < kVdiChannels; ++channel) {
    // Owns and VdiChannelClose each lock the table themselves, so the loop runs without the lock.
    // Closing one by one also tells the core and removes the tree items.
    if (Owns(client, channel)) VdiChannelClose(client, static_cast<std::uint16_t>(kVdiHandleBase + channel));
  }
  return 0;
}

// Touches the table only; the handles in the clients' records and the tree items stay as they are.
void VdiChannelsClear() {
  std::lock_guard<std::mutex> lock(g_vdi_table_lock);
  for (VdiChannelEntry& e : g_vdi_channels) e = VdiChannelEntry{};
}

int VdiDataReceived(std::uint8_t wire_channel, const std::uint8_t* data, std::size_t length) {
  // 0xFF becomes 61. Other values stand for themselves, and those from 62 on are refused below.
  const std::size_t channel = wire_channel == kVdiUipWire ? kVdiUipChannel : wire_channel;
  if (channel >= kVdiChannels || data == nullptr || length == 0) return err::kInvalidParameter;
  if (length > kVdiReassemblyMax) return err::kInvalidData;
  ClientRecord* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_vdi_table_lock);
    // Only the owner is read under the lock; the notice is built and sent without it, so a slow
    // client does not hold up the table.
    owner = g_vdi_channels[channel].owner;
  }
  if (owner == nullptr) return err::kInvalidParameter;
  const std::uint16_t handle = static_cast<std::uint16_t>(kVdiHandleBase + channel);
  std::vector<std::uint8_t> payload;
  // The same layout as a client's send request: handle, length, data. The length fits 16 bits,
  // being at most 520.
  bytes::AppendLe16(&payload, handle);
  bytes::AppendLe16(&payload, static_cast<std::uint16_t>(length));
  payload.insert(payload.end(), data, data + length);
  std::vector<std::uint8_t> notice;
  zbmwire::EncodeNotice(zbmwire::notice::kSignalingData, payload, &notice);
  if (LogOn(kLogVdi)) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "V%03X rx ", static_cast<unsigned>(handle & 0xFFF));
    LogHexDump(prefix, zbmwire::Bytes(data, length));
  }
  return ClientSendMessage(owner, notice);
}

int VdiStatusBroadcast() {
  // Collected under the lock and sent after it is released. A client that owns two channels is
  // listed twice and gets a notice for each handle.
  std::vector<std::pair<ClientRecord*, std::uint16_t>> owners;
  {
    std::lock_guard<std::mutex> lock(g_vdi_table_lock);
    for (std::size_t n = 0; n < kVdiChannels; ++n) {
      ClientRecord* owner = g_vdi_channels[n].owner;
      if (owner != nullptr && owner->connected.load() != 0)
        owners.emplace_back(owner, static_cast<std::uint16_t>(kVdiHandleBase + n));
    }
  }
  // Read once, so that all owners are told the same state.
  const std::uint16_t status = VdiMessagingUp() ? 1 : 0;
  for (const auto& [owner, handle] : owners) {
    std::vector<std::uint8_t> payload;
    bytes::AppendLe16(&payload, handle);
    bytes::AppendLe16(&payload, status);
    std::vector<std::uint8_t> notice;
    zbmwire::EncodeNotice(zbmwire::notice::kSignalingStatus, payload, &notice);
    // The result is ignored, so one owner that cannot be reached does not keep the others from
    // hearing.
    ClientSendMessage(owner, notice);
  }
  return 0;
}

int VdiChannelText(char* buffer, std::size_t size, std::size_t channel) {
  if (buffer == nullptr || size < kTextMin || channel >= kVdiChannels) return err::kInvalidParameter;
  VdiChannelEntry e;
  {
    std::lock_guard<std::mutex> lock(g_vdi_table_lock);
    // A copy, so that the text is put together without holding the lock. A free channel gives its
    // plain name and 0, not an error.
    e = g_vdi_channels[channel];
  }
  char text[kLogTextMax] = {};
  if (channel == kVdiUipChannel) {
    std::snprintf(text, sizeof text, "VDI UIP");
  } else {
    // Channel 5 reads "VDI F005".
    std::snprintf(text, sizeof text, "VDI %X", static_cast<unsigned>(kVdiHandleBase + channel));
  }
  if (e.owner != nullptr && e.owner->kind.load() == kKindGateway) {
    // A second buffer, because the text so far is an input of AddressText. Both have the same
    // size, so the copy below fits.
    char with_address[kLogTextMax] = {};
    AddressText(with_address, sizeof with_address, text, e.details);
    std::memcpy(text, with_address, sizeof text);
  }
  std::string out = text;
  // Bounded by the array's size, so the read stays inside it even without a NUL.
  const std::string name(e.name.data(), strnlen(e.name.data(), e.name.size()));
  if (!name.empty()) out += " " + SafeText(name, kNameSize - 1);
  // Leaves room for the NUL; a text that is too long is cut without an error.
  const std::size_t n = std::min(out.size(), size - 1);
  std::memcpy(buffer, out.data(), n);
  buffer[n] = '\0';
  return 0;
}

int IpTrunkText(std::uint32_t address, std::uint16_t port, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return err::kInvalidParameter;
  std::lock_guard<std::mutex> lock(g_vdi_table_lock);
  // Starts at 1, so channel 0 is not reported as a trunk. If several channels match, the lowest
  // number wins.
  for (std::size_t n = 1; n < kVdiChannels; ++n) {
    const VdiChannelEntry& e = g_vdi_channels[n];
    if (e.owner == nullptr || e.owner->kind.load() != kKindGateway || e.details.address1 != address ||
        e.details.port1_two_address != port)
      continue;
    std::snprintf(buffer, size, "IP Trunk %d", static_cast<int>(n));
    return 0;
  }
  return err::kNotFound;
}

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
  // Without this the tree has no text for VDI items: TreeResourceAdd would give 13, and channels
  // would open without being shown.
  TreeResourceTextSet(kTreeVdi, VdiChannelText);
}

}  // namespace kvt::zbm
