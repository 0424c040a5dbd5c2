#pragma once
// A client of VORX's OAM pipe for scripts and tests: the message format as a
// management tool or a feature-code application speaks it, the set list
// read page by page, and a connection that stays open for type-99 messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/pipe.h"

namespace kvt::sim::oam {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kPipeName[] = "HVO-PELIVOX";
inline constexpr std::uint8_t kStatusReply = 100;
inline constexpr std::uint8_t kSetListReply = 101;
inline constexpr std::size_t kRecordSize = 38;
inline constexpr std::size_t kReplyHead = 12;

// A request: u16 total length, the type, the body.
Bytes Message(std::uint8_t type, std::span<const std::uint8_t> body = {});
// The set-list request from `start`, as many records as fit.
Bytes SetListRequest(std::int16_t start);

struct SetRecord {
  std::int32_t dn = 0;  // packed: DN 2201 is 0x2201
  std::int32_t set_index = 0;
  std::int32_t state = 0;
  std::uint16_t port = 0;     // host order
  std::uint32_t address = 0;  // network order
  std::string firmware;
  std::uint8_t codec = 0, jitter = 0, set_type = 0;
};
struct SetListPage {
  std::int32_t more = 0;
  std::int32_t next = 0;
  std::vector<SetRecord> records;
};
// False for anything but a whole reply of its kind (length word = size).
bool DecodeStatus(const Bytes& reply, std::int32_t* result);
bool DecodeSetList(const Bytes& reply, SetListPage* page);

class Client {
 public:
  // Waits up to `wait_ms` for a free instance; 0 or the pipe's error.
  err::Code Open(int wait_ms = 5000);
  void Close();
  err::Code Send(const Bytes& message);
  // The next message from VORX, within `timeout_ms`.
  err::Code Receive(Bytes* message, int timeout_ms = 5000);
  err::Code Exchange(const Bytes& request, Bytes* reply, int timeout_ms = 5000);
  // Every page while VORX says more; 13 for a reply that is not a page, 1460
  // for a list that does not end within 64 pages.
  err::Code ListSets(std::vector<SetRecord>* records, int timeout_ms = 5000);

 private:
  std::unique_ptr<pipe::Connection> connection_;
};

}  // namespace kvt::sim::oam
