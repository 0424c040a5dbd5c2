// The receive thread and the receive queue.

#include "termproxy/transport/rx_queue.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "outside/qrvshared.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/transport/rudp.h"

namespace kvt::vorx {
namespace {

struct RxQueue {
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  // Each wake-up is signalled only when someone can be waiting for it: data
  // when a record goes into an empty queue (the reader drains all it finds
  // before it waits), room when the receive thread found the queue full.
  sync::Event data;  // auto-reset
  sync::Event quit;  // auto-reset
  sync::Event room;  // auto-reset: the dispatcher took a record
  std::mutex lock;   // the queue lock: only around the circular buffer
  bool room_wanted = false;  // guarded by lock
  QrvHandle buffer = 0;
  std::uint16_t socket = kNoRudpSocket;
  std::unique_ptr<thread::Thread> receive_thread;
};

RxQueue& Q() {
  static RxQueue queue;
  return queue;
}

std::atomic<DatagramDiversion> g_diversion{nullptr};

// ---- Receive thread ------------------------------------------------------------------

std::uint32_t DispatchRxThread(std::uint16_t socket) {
  thread::SetCurrentThreadName("rx");
  std::uint8_t buffer[kMaxDatagramPayload];
  while (ShutdownFlag.load() == 0 && !Q().stopping) {
    sockaddr_in sender{};
    std::uint8_t type = 0, channel = 0;
    std::uint16_t nic = 0;
    const int n = RUDPrecv(socket, &sender, buffer, sizeof buffer, &type, &channel, &nic);
    if (n == 0) {
      LogPrintf(kSevFatal, "*** VORX terminating due to problem with RUDP Rx socket; error %d.\r\n",
                static_cast<int>(RUDPgetRecvError()));
      break;
    }
    if (n < 0) break;
    const auto length = static_cast<std::size_t>(n);
    const DatagramDiversion diversion = g_diversion.load();
    if (diversion != nullptr && diversion(buffer, length, channel)) continue;
    EnqueueRxPacket(&sender, buffer, static_cast<std::uint32_t>(length), type, channel, nic);
  }
  return 0;
}

}  // namespace

void RegisterDatagramDiversion(DatagramDiversion diversion) { g_diversion = diversion; }

// ---- The queue -------------------------------------------------------------------------

err::Code StartRxDispatch(std::uint16_t socket) {
  RxQueue& q = Q();
  if (q.started || socket == kNoRudpSocket) return err::kInvalidData;
  for (sync::Event* e : {&q.data, &q.quit, &q.room}) {
    if (e->Fd() < 0) {
      if (err::Code rc = e->Init(sync::Event::ResetMode::kAuto, false); rc != 0) return rc;
    }
    e->Reset();
  }
  // Start-up makes the receive wake event first; made here where it has not.
  if (ReceiveWakeEvent.Fd() < 0) {
    if (err::Code rc = ReceiveWakeEvent.Init(sync::Event::ResetMode::kAuto, false); rc != 0) return rc;
  }
  {
    std::lock_guard lock(q.lock);
    if (err::Code rc = QrvCircBufferCreate(kRxQueueSize, &q.buffer); rc != 0) return rc;
  }
  q.stopping = false;
  q.socket = socket;
  q.receive_thread = std::make_unique<thread::Thread>("rx");
  if (err::Code rc = q.receive_thread->Start([socket] { return DispatchRxThread(socket); }); rc != 0) {
    std::lock_guard lock(q.lock);
    QrvCircBufferDestroy(q.buffer);
    q.buffer = 0;
    return rc;
  }
  q.started = true;
  return 0;
}

err::Code StopRxDispatch() {
  RxQueue& q = Q();
  if (!q.started) return err::kInvalidData;
  q.stopping = true;
  q.quit.Set();
  std::this_thread::yield();
  // The receive thread ends with the receive wake event of the shutdown;
  // one that does not is left to the end of the process.
  if (q.receive_thread && q.receive_thread->Wait(2000) == 0) q.receive_thread.reset();
  std::lock_guard lock(q.lock);
  QrvCircBufferDestroy(q.buffer);
  q.buffer = 0;
  // The quit stays set for a reader that has not taken it yet; a start resets it.
  q.started = false;
  return 0;
}

err::Code EnqueueRxPacket(const sockaddr_in* sender, const std::uint8_t* payload, std::uint32_t length,
                          std::uint8_t type, std::uint8_t channel, std::uint16_t local_socket) {
  if (!sender || !payload || length == 0 || length > kMaxDatagramPayload) return err::kInvalidParameter;
  std::uint8_t record[kRxRecordHeader + kMaxDatagramPayload];
  std::memcpy(record, sender, 16);
  record[16] = type;
  record[17] = channel;
  std::memcpy(record + 18, &local_socket, 2);
  std::memcpy(record + 20, &length, 4);
  std::memcpy(record + kRxRecordHeader, payload, length);
  RxQueue& q = Q();
  for (;;) {
    err::Code rc = 0;
    bool was_empty = false;
    {
      std::lock_guard lock(q.lock);
      if (!q.started && q.buffer == 0) return err::kInvalidHandle;
      std::uint8_t peek = 0;
      std::uint32_t peek_length = 1;
      was_empty = QrvCircBufferRead(q.buffer, &peek, &peek_length, false) == kQrvCircBufferEmpty;
      rc = QrvCircBufferAdd(q.buffer, record, kRxRecordHeader + length);
      if (rc == kQrvCircBufferFull) q.room_wanted = true;
    }
    if (rc == 0) {
      if (was_empty) q.data.Set();
      return 0;
    }
    // Full: what the transport acknowledged waits for room instead of being lost.
    if (rc == kQrvCircBufferFull && !q.stopping && ShutdownFlag.load() == 0) {
      q.data.Set();
      q.room.Wait(50);
      continue;
    }
    LogPrintf(kSevInfo, "QrvCircBufferAdd failure %08x\r\n", static_cast<unsigned>(rc));
    return rc;
  }
}

int DequeueRxPacket(sockaddr_in* sender, std::uint8_t* buffer, std::uint32_t size, std::uint8_t* type,
                    std::uint8_t* channel, std::uint16_t* local_socket) {
  if (!sender || !buffer || !type || !channel || !local_socket) return kDequeueFailed;
  RxQueue& q = Q();
  if (q.data.Fd() < 0 || q.quit.Fd() < 0) return kDequeueFailed;
  sync::Waitable* events[] = {&q.data, &q.quit};
  std::uint8_t record[kRxRecordHeader + kMaxDatagramPayload];
  std::uint32_t record_length = 0;
  for (bool waited = false;; waited = true) {
    // What is queued is taken without waiting; only an empty queue waits.
    if (waited) {
      const sync::WaitResult r = sync::WaitAny(events, sync::kInfinite);
      if (!r.ok) return kDequeueFailed;
      if (r.value == 1) return kDequeueQuit;
    }
    std::lock_guard lock(q.lock);
    if (!waited && q.buffer == 0) continue;
    record_length = sizeof record;
    const err::Code rc = QrvCircBufferRead(q.buffer, record, &record_length, true);
    if (rc == kQrvCircBufferEmpty) continue;  // a wake-up for a record already taken
    if (rc != 0 || record_length < kRxRecordHeader) {
      LogPrintf(kSevInfo, "QrvCircBufferRead failure %08x => Possible loss of synch - restarting\r\n",
                static_cast<unsigned>(rc));
      QrvCircBufferDestroy(q.buffer);
      q.buffer = 0;
      QrvCircBufferCreate(kRxQueueSize, &q.buffer);
      q.room_wanted = false;
      q.room.Set();
      return kDequeueResynced;
    }
    if (q.room_wanted) {
      q.room_wanted = false;
      q.room.Set();
    }
    break;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, record + 20, 4);
  if (length > size || length > record_length - kRxRecordHeader) return kDequeueFailed;
  std::memcpy(sender, record, 16);
  *type = record[16];
  *channel = record[17];
  std::memcpy(local_socket, record + 18, 2);
  std::memcpy(buffer, record + kRxRecordHeader, length);
  return static_cast<int>(length);
}

void QuitRxReader() {
  RxQueue& q = Q();
  if (q.quit.Fd() >= 0) q.quit.Set();
}

}  // namespace kvt::vorx
