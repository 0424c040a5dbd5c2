// kvt-h323gw: plays the H.323 gateway service towards VOICECFG. It makes the
// shared block, its mutex and the two events, keeps the terminal table and
// serves each request written into the block's request area.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "voicecfg/gateway_block.h"

namespace {

namespace gw = voicecfg::gateway;

constexpr const char* kUsage =
    "Usage: kvt-h323gw [--help]\n"
    "Plays the H.323 gateway service: makes the block \"VcfgSharedMem\" that it shares\n"
    "with VOICECFG, with its mutex and events, and serves VOICECFG's requests (add,\n"
    "delete and update a terminal, new defaults) until SIGTERM or SIGINT. Terminals\n"
    "it adds stand idle (state 1021).\n";

// Answers of the service (system error numbers).
constexpr int kDone = 0;
constexpr int kBadData = 13;       // no name, or a terminal that is not there
constexpr int kDuplicateName = 52;
constexpr int kTableFull = 259;
constexpr std::uint32_t kMutexWaitMs = 5000;

// The only thing the signal handler touches; the main loop tests it between waits.
std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }

// Gives the row of a named terminal or -1. Rows with DN -1 are free and skipped. The count lies in
// shared memory, so the loop is also bounded by the size of the table.
int Find(const gw::TerminalTableInfo& block, const char* name) {
  for (int i = 0; i < block.count && i < gw::kRows; ++i)
    if (block.entries[i].DN != -1 && std::strncmp(block.entries[i].name, name, sizeof block.entries[i].name) == 0)
      return i;
  return -1;
}

// Carries out the request in the block and returns its result code. The caller must hold the
// mutex, as rows and count are changed in place.
int Serve(gw::TerminalTableInfo* block) {
  gw::TerminalEntry request = block->entry;
  // The name comes from another process and may fill its field; ending the copy here keeps the
  // comparisons and the stored row terminated.
  request.name[sizeof request.name - 1] = '\0';
  switch (block->nType) {
    case gw::kAdd: {
      if (request.name[0] == '\0') return kBadData;
      if (Find(*block, request.name) != -1) return kDuplicateName;
      int slot = -1;
      // A row freed by a delete is used again before the table grows. The count is thus the number
      // of rows ever in use, not of terminals, and a delete does not lower it.
      for (int i = 0; i < block->count && slot == -1; ++i)
        if (block->entries[i].DN == -1) slot = i;
      if (slot == -1) {
        if (block->count >= gw::kRows) return kTableFull;
        slot = block->count++;
      }
      block->entries[slot] = request;
      gw::PutField(block->entries[slot].status, sizeof request.status, "1021");
      return kDone;
    }
    case gw::kDelete: {
      const int at = Find(*block, request.name);
      if (at == -1) return kBadData;
      std::memset(&block->entries[at], 0, sizeof block->entries[at]);
      // Must follow the clearing: a DN of 0 would make the emptied row look taken.
      block->entries[at].DN = -1;
      return kDone;
    }
    case gw::kUpdate: {
      // The row is found by the name in the request, so an update cannot rename a terminal.
      const int at = Find(*block, request.name);
      if (at == -1) return kBadData;
      char status[sizeof request.status];
      std::memcpy(status, block->entries[at].status, sizeof status);
      block->entries[at] = request;
      std::memcpy(block->entries[at].status, status, sizeof status);  // the service keeps the state
      return kDone;
    }
    case gw::kSettings:
      return kDone;  // the client wrote the defaults under the mutex
    default:
      return kBadData;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "kvt-h323gw: unknown argument %s\n%s", argv[i], kUsage);
    return 87;  // invalid parameter, as every emulator answers
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  gw::Block block;
  gw::NamedObject mutex, wake, answer;
  if (auto rc = block.Open(); rc != 0) {
    std::fprintf(stderr, "kvt-h323gw: cannot open the shared block: %u\n", rc);
    return 1;
  }
  if (mutex.Create(gw::kMutexName, gw::NamedObject::Kind::kMutex) != 0 ||
      wake.Create(gw::kServiceEvent, gw::NamedObject::Kind::kAutoEvent) != 0 ||
      answer.Create(gw::kClientEvent, gw::NamedObject::Kind::kAutoEvent) != 0) {
    std::fprintf(stderr, "kvt-h323gw: cannot make the block's mutex and events (another gateway runs?)\n");
    return 1;
  }
  gw::TerminalTableInfo* table = block.get();
  // The table is reset under the mutex, as a client may already have the block open.
  if (mutex.Wait(kMutexWaitMs) == 0) {
    std::memset(table, 0, sizeof *table);
    gw::PutField(table->defaultCodec, sizeof table->defaultCodec, "G.711-uLaw");
    gw::PutField(table->defaultJitterBuffer, sizeof table->defaultJitterBuffer, "default");
    mutex.Release();
  }
  std::fprintf(stdout, "kvt-h323gw: ready\n");
  // Output to a pipe is buffered, so without the flush a parent process waiting for this line
  // would not see it.
  std::fflush(stdout);
  while (!stop) {
    // The wait ends after 200 ms even without a request, so that the loop gets to test the stop
    // flag.
    if (wake.Wait(200) != 0) continue;
    if (mutex.Wait(kMutexWaitMs) != 0) continue;
    // The order matters: the result is stored under the mutex, the mutex is released, and only
    // then is the client woken, so it finds the answer ready and the mutex given back.
    table->lResult = Serve(table);
    mutex.Release();
    answer.Set();
  }
  return 0;
}
