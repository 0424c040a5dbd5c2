#pragma once
// The block that VOICECFG shares with the H.323 gateway service, and the
// named objects that guard it: the service makes the block, the mutex and
// the two events; VOICECFG opens them by name.
//
// Named objects live in named shared memory (QrvShared), so that two
// processes find them by name. An object counts as missing when nobody made
// it or its maker has died, as a Windows object goes with its last handle.

#include <cstddef>
#include <cstdint>

#include "outside/qrvshared.h"
#include "platform/errors.h"

namespace voicecfg::gateway {

inline constexpr char kBlockName[] = "VcfgSharedMem";
inline constexpr char kMutexName[] = "VcfgSharedMemMutex";
inline constexpr char kServiceEvent[] = "ZoltSMEvent";  // wakes the service
inline constexpr char kClientEvent[] = "VcfgSMEvent";   // the answer is in lResult
inline constexpr int kRows = 89;

enum RequestType : std::int32_t { kAdd = 0, kDelete = 1, kUpdate = 2, kSettings = 3 };

#pragma pack(push, 1)
struct TerminalEntry {
  char name[11];
  std::int32_t DN;  // -1: a free slot
  char passwd[11];  // no NUL when all 11 are used
  char ieeeAddr[33];
  std::uint32_t ipAddr;  // network order
  char status[17];
  char templateFile[17];
  char codec[32];
  char jitterBuffer[32];
};
struct TerminalTableInfo {
  char defaultCodec[32];
  char defaultJitterBuffer[32];
  std::int32_t nType;
  std::int32_t lResult;
  TerminalEntry entry;
  TerminalEntry entries[kRows];
  std::int32_t count;
};
#pragma pack(pop)
static_assert(sizeof(TerminalEntry) == 161);
static_assert(sizeof(TerminalTableInfo) == 14566);
static_assert(offsetof(TerminalTableInfo, entries) == 233);
static_assert(offsetof(TerminalTableInfo, count) == 14562);

// A mutex or an event shared between processes by name.
class NamedObject {
 public:
  enum class Kind { kMutex, kAutoEvent };
  NamedObject() = default;
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  // The maker's side: makes the object (or takes over one whose maker died).
  kvt::err::Code Create(const char* name, Kind kind);
  // Opens an object that a living process made; 2 when there is none.
  kvt::err::Code Open(const char* name);
  void Close();
  bool IsOpen() const { return view_ != nullptr; }

  // Mutex: 0 once held (also when its last holder died holding it: the
  // mutex is recovered), 258 when the time ran out. Event: 0 when the
  // signal was taken, 258 on time-out, 6 when its maker died meanwhile.
  kvt::err::Code Wait(std::uint32_t timeout_ms);
  kvt::err::Code Release();  // mutex
  kvt::err::Code Set();      // event
  // True while the maker lives.
  bool MakerAlive() const;

 private:
  struct Shared;
  Shared* shared() const { return static_cast<Shared*>(view_); }
  QrvHandle handle_ = 0;
  void* view_ = nullptr;
};

// The block mapped: the service makes it, a client opens it.
class Block {
 public:
  Block() = default;
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  kvt::err::Code Open();
  void Close();
  TerminalTableInfo* get() const { return view_; }

 private:
  QrvHandle handle_ = 0;
  TerminalTableInfo* view_ = nullptr;
};

// Copies a text into a field of `size` bytes, cut to size - 1 characters
// and zero-filled (or to `size` without a NUL when `full` allows it).
void PutField(char* field, std::size_t size, const char* text, bool full = false);

}  // namespace voicecfg::gateway
