#pragma once
// LymToolkit: the server end of the remote gateway's pipe, over the
// platform's message pipes. A pipe serves one client at a time. Every call
// takes the handle that LymCreateNamedPipe gave; LymClosePipe may be called
// from any thread and wakes a wait or read blocked on the handle, which then
// fails with 995.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/errors.h"
#include "platform/pipe.h"

namespace kvt::lym {

using LymHandle = std::intptr_t;
inline constexpr LymHandle kLymInvalidHandle = -1;
inline constexpr int kLymNoTimeout = -1;
// The longest message a read returns; the rest of a longer one is dropped.
inline constexpr std::size_t kLymMaxRead = 1308;
// A write that the client does not take within this fails with 1460.
inline constexpr int kLymWriteTimeoutMs = 2000;

struct LymPipeAccess {
  // The one account admitted besides root; none: our own account.
  std::optional<uid_t> account;
  // Where a refused client is told of; empty: standard error.
  pipe::LogFn log;
};

// The pipe `name`, socket mode 0600; kLymInvalidHandle on failure, with the
// reason in LymLastError().
LymHandle LymCreateNamedPipe(std::string_view name, const LymPipeAccess& access = {});
// The error of this thread's last failed LymCreateNamedPipe.
err::Code LymLastError();
// 0 once a client has connected; 258 when none came within `timeout_ms`
// (kLymNoTimeout: no limit), 995 after LymClosePipe, 6 for a bad handle,
// 13 when a client is connected already.
err::Code LymWaitForClient(LymHandle handle, int timeout_ms);
// 0 and one message of at most `size` bytes (at most kLymMaxRead); 109 when
// the client has gone, 995 after LymClosePipe, 233 before a client came.
err::Code LymNamedPipeRead(LymHandle handle, void* buffer, std::uint32_t size, std::uint32_t* bytes_read);
// One message to the client.
err::Code LymNamedPipeWrite(LymHandle handle, const void* buffer, std::uint32_t length);
// Closes the client's connection and the pipe; 6 for a handle not open.
err::Code LymClosePipe(LymHandle handle);

}  // namespace kvt::lym
