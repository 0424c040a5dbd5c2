#pragma once
// VORX's OAM pipe as its client sees it: the messages (little-endian,
// packed, a 3-byte head of u16 total length and byte type) and the client
// that sends one request per connection and reads its reply.
//
// Results are plug-in results of module 27: 1 done, or an error code.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "outside/basekit.h"
#include "platform/pipe.h"

namespace voicecfg {

inline constexpr int kModule = 27;
constexpr int VCFG_ERR(int category, int code) { return ZDR_ERR(kModule, category, code); }
inline int VCFG_SYSERR(unsigned system_error, int code) { return ZDR_ERR_MAP_SYSERROR(system_error, kModule, code); }

inline constexpr char kOamPipeName[] = "HVO-PELIVOX";
inline constexpr std::size_t kHeadSize = 3;
inline constexpr std::size_t kReplyHead = 12;
inline constexpr std::size_t kTermEntrySize = 38;
// The longest request VORX reads; a longer one would never be answered.
inline constexpr std::size_t kMaxRequest = 392;
// The reply buffer of a status request.
inline constexpr std::size_t kAckBuffer = 2047;
// The largest set-list chunk we take: VORX sends at most 10 records.
inline constexpr std::size_t kMaxChunk = kReplyHead + 10 * kTermEntrySize;
// How long a connect waits for a free instance, and a reply for VORX.
inline constexpr int kConnectWaitMs = 15000;
inline constexpr int kReplyWaitMs = 15000;

enum MsgType : std::uint8_t {
  kSetLogo = 1,
  kSetRegMode = 2,
  kDownloadImage = 3,
  kSetLogFile = 4,
  kDeregister = 5,
  kGetTermList = 6,
  kSetCodec = 7,
  kSetAutoAssignDn = 8,
  kSetJitterBuffer = 9,
  kFeatureTableUpdate = 13,
  kResetHotDeskPassword = 14,
  kStatusReply = 100,
  kTermTableReply = 101,
};

// One set of the set-list reply.
struct TermEntry {
  std::int32_t dn = 0;         // packed: DN 2221 is 0x2221; 2 = no DN yet; 0 = the All row
  std::int32_t set_index = 0;  // -1: known to the core only
  std::int32_t state = 0;      // 0 offline, 1 online, 2 downloading, 3 download pending, 4 on call
  std::uint32_t ip_address = 0;  // network order, as it stands in the record
  char firmware[8] = {};         // 7 characters and a NUL
  std::int8_t codec = 0;
  std::int8_t jitter = 0;
  std::int8_t set_type = 0;
};

// ---- Requests ---------------------------------------------------------------

// The request bytes of each sender, or an empty vector when the text would
// make the request longer than VORX reads (kMaxRequest).
std::vector<std::uint8_t> TextRequest(MsgType type, const std::string& text);
std::vector<std::uint8_t> RegModeRequest(int mode, const std::string& password);
// Types 3 and 5: count, then the comma-separated list with NUL for each
// comma and a final NUL (count 0 of type 5 carries no list).
std::vector<std::uint8_t> DnListRequest(MsgType type, int count, const std::string& list);
std::vector<std::uint8_t> TermListRequest(std::uint16_t start_row);
std::vector<std::uint8_t> DnValueRequest(MsgType type, std::int32_t dn, std::int32_t value);
std::vector<std::uint8_t> ByteRequest(MsgType type, std::uint8_t value);
std::vector<std::uint8_t> BareRequest(MsgType type);

// Copies a comma-separated list, NUL for each comma and a final NUL; the
// number of items.
int stuffDN2MsgBuf(const std::string& list, std::vector<std::uint8_t>* out);

// ---- Replies ------------------------------------------------------------------

// A status reply checked: 1 for a status of 0 or more, VCFG_ERR(21, 200 - s)
// for a negative status s, VCFG_ERR(5, 45) for a reply that is not a whole
// status reply (another type, or shorter than 12 bytes, or a length word
// that is not the message's size).
int CheckStatusReply(const std::uint8_t* data, std::size_t size);

// One set-list chunk, checked and taken apart.
struct TermTableChunk {
  std::int32_t more = 0;   // 1 more follow, 0 last, -1 refused / no rows
  std::uint16_t next = 0;  // low 16 bits of the next start row
  std::vector<TermEntry> entries;
};
// 1, or VCFG_ERR(5, 45) for a message that is not a whole set-list chunk
// (another type, shorter than 12 bytes, a length word that is not the
// message's size or not 12 + 38 n, or more than 10 records).
int DecodeTermTable(const std::uint8_t* data, std::size_t size, TermTableChunk* out);
TermEntry DecodeTermEntry(const std::uint8_t* record);

// ---- The client -------------------------------------------------------------------

// The message-pipe client: one connection, opened by the first send or read
// and closed by the destructor.
class HVO_IO {
 public:
  explicit HVO_IO(const char* pipe_name);
  virtual ~HVO_IO();
  HVO_IO(const HVO_IO&) = delete;
  HVO_IO& operator=(const HVO_IO&) = delete;

  int openPipe();
  int closePipe();
  // Writes one whole message.
  int sendMsg(const std::vector<std::uint8_t>& message);
  // Reads one message of at most `limit` bytes. A longer one is drained and
  // gives VCFG_ERR(3, 25); a message whose length word is not its size, or
  // below 3, gives VCFG_ERR(5, 45).
  int recvMsg(std::vector<std::uint8_t>* message, std::size_t limit);

  bool isOpened() const { return connection_ != nullptr; }
  bool hasError() const { return error_ <= 0; }
  int getErrCode() const { return error_; }
  void clearError() { error_ = 1; }
  void setError(int code) { error_ = code; }
  const char* pipeName() const { return name_; }
  // The reply wait; tests shorten it.
  void setReplyWaitMs(int ms) { reply_wait_ms_ = ms; }

 private:
  char name_[64];
  std::unique_ptr<kvt::pipe::Connection> connection_;
  int error_ = 1;
  int reply_wait_ms_ = kReplyWaitMs;
};

// VORX's OAM client: one sender per request, each answering a plug-in result.
class PelivoxHVO : public HVO_IO {
 public:
  PelivoxHVO() : HVO_IO(kOamPipeName) {}

  int setLogo(const std::string& text);
  int setRegMode(int mode, const std::string& password);
  int setLogFile(const std::string& name);
  int deregisterTerm(int count, const char* list);
  int downloadImage2Term(int count, const char* list);
  int setCodec4Dn(std::int32_t dn, std::int32_t code);
  int setAutoAssignDnMode(int on);
  int setJitBuf4Dn(std::int32_t dn, std::int32_t code);
  int setFeatureTableUpdate();
  int RHDP4Dn(std::int32_t dn);
  // The whole set list, asked for chunk by chunk while VORX says more.
  int getTermList(std::vector<TermEntry>* entries);

 private:
  int Request(const std::vector<std::uint8_t>& request);
  int handleAck();
};

}  // namespace voicecfg
