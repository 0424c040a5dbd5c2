// Circular buffers of whole records: the bytes of the records in one ring,
// their lengths in order beside it, so a record is always read back whole
// and the ring's full size is room for records.

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "handles.h"
#include "outside/qrvshared.h"

namespace kvt::qrvshared {
namespace {

// The used bytes start at head_ and run for used_ bytes, wrapping at the ring's end. used_ is the
// sum of lengths_, and mutex_ guards all three along with the ring's content.
class CircBuffer {
 public:
  explicit CircBuffer(std::size_t size) : ring_(size) {}

  err::Code Add(const std::uint8_t* record, std::size_t length) {
    // Needs no lock, because the ring's size is fixed at construction.
    if (length > ring_.size()) return err::kInvalidParameter;  // could never fit
    std::lock_guard<std::mutex> lock(mutex_);
    // used_ never exceeds the ring's size, so the subtraction cannot wrap. With 60 of 100 bytes
    // used, a record of 41 is refused and one of 40 fits.
    if (length > ring_.size() - used_) return kQrvCircBufferFull;
    CopyIn((head_ + used_) % ring_.size(), record, length);
    used_ += length;
    lengths_.push_back(length);
    return err::kSuccess;
  }

  err::Code Read(std::uint8_t* out, std::uint32_t* length, bool remove) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lengths_.empty()) {
      *length = 0;
      return kQrvCircBufferEmpty;
    }
    std::size_t size = lengths_.front();
    // Leaves the record in place even when remove is set, so the caller can come back with a
    // buffer of the reported length.
    if (size > *length) {
      *length = static_cast<std::uint32_t>(size);
      return err::kMoreData;
    }
    CopyOut(out, size);
    *length = static_cast<std::uint32_t>(size);
    if (remove) {
      // With a ring of 100, a head of 80 and a record of 40, the new head is 20.
      head_ = (head_ + size) % ring_.size();
      used_ -= size;
      lengths_.pop_front();
    }
    return err::kSuccess;
  }

 private:
  // Copies in two parts: in a ring of 100, 40 bytes at 80 put 20 at the end and 20 at the start.
  // When nothing wraps, the second part has length 0. The caller has already checked the room.
  void CopyIn(std::size_t at, const std::uint8_t* from, std::size_t length) {
    std::size_t first = std::min(length, ring_.size() - at);
    std::memcpy(ring_.data() + at, from, first);
    std::memcpy(ring_.data(), from + first, length - first);
  }

  void CopyOut(std::uint8_t* to, std::size_t length) const {
    std::size_t first = std::min(length, ring_.size() - head_);
    std::memcpy(to, ring_.data() + head_, first);
    std::memcpy(to + first, ring_.data(), length - first);
  }

  std::mutex mutex_;
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;  // first byte of the oldest record
  std::size_t used_ = 0;
  std::deque<std::size_t> lengths_;
};

HandleTable<CircBuffer>& Buffers() {
  static HandleTable<CircBuffer> table;
  return table;
}

}  // namespace
}  // namespace kvt::qrvshared

using kvt::qrvshared::Buffers;
using kvt::qrvshared::CircBuffer;
namespace err = kvt::err;

err::Code QrvCircBufferCreate(std::uint32_t size, QrvHandle* handle) {
  // A ring of size 0 would also make the modulo in Add and Read divide by zero.
  if (size == 0 || handle == nullptr) return err::kInvalidParameter;
  try {
    *handle = Buffers().Add(std::make_shared<CircBuffer>(size));
  } catch (const std::bad_alloc&) {
    return err::kNotEnoughMemory;
  }
  return err::kSuccess;
}

err::Code QrvCircBufferAdd(QrvHandle handle, const void* record, std::uint32_t length) {
  // The shared pointer keeps the buffer alive until this call ends, even if another thread
  // destroys the handle meanwhile.
  std::shared_ptr<CircBuffer> buffer = Buffers().Find(handle);
  if (!buffer) return err::kInvalidHandle;
  // Refusing empty records means a successful read has at least one byte.
  if (record == nullptr || length == 0) return err::kInvalidParameter;
  try {
    return buffer->Add(static_cast<const std::uint8_t*>(record), length);
  } catch (const std::bad_alloc&) {
    return err::kNotEnoughMemory;
  }
}

err::Code QrvCircBufferRead(QrvHandle handle, void* out, std::uint32_t* length, bool remove) {
  std::shared_ptr<CircBuffer> buffer = Buffers().Find(handle);
  if (!buffer) return err::kInvalidHandle;
  if (out == nullptr || length == nullptr) return err::kInvalidParameter;
  return buffer->Read(static_cast<std::uint8_t*>(out), length, remove);
}

err::Code QrvCircBufferDestroy(QrvHandle handle) {
  return Buffers().Remove(handle) ? err::kSuccess : err::kInvalidHandle;
}
