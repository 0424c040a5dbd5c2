/*
 * Turns Linux errno values into the system's numeric codes, and such a code into a line of text.
 * The two switches are independent: a code that FromErrno returns gets words only if Describe has
 * an entry of its own for it. EMFILE, for example, becomes 4, which then prints as plain "error
 * 4". The only state read is the calling thread's errno, in LastError.
 */
#include "platform/errors.h"

#include <cerrno>

namespace kvt::err {

// The mapping cannot be reversed, since several errno values share a code: EACCES and EPERM both
// give 5. On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so adding either as a
// further case is a duplicate label and does not compile.
Code FromErrno(int e) {
  switch (e) {
    case 0: return kSuccess;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return kNotEnoughMemory;
    case ENOSYS:
    case EOPNOTSUPP: return kNotSupported;
    case EEXIST: return kAlreadyExists;
    case EINVAL: return kInvalidParameter;
    case ENOSPC: return kDiskFull;
    case ENAMETOOLONG: return kFilenameExcedRange;
    case EBUSY: return kBusy;
    // A write to a pipe or socket with no reader left gives 232, not kBrokenPipe; 109 comes from
    // ECONNRESET.
    case EPIPE: return kNoData;
    case ECONNRESET: return kBrokenPipe;
    case ENOTCONN: return kPipeNotConnected;
    case EMSGSIZE: return kMoreData;
    case ETIMEDOUT: return kTimeout;
    // A non-blocking call that would have to wait reads as pending, so callers must test for 997
    // before they treat the result as a failure.
    case EAGAIN: return kIoPending;
    case EINTR: return kOperationAborted;
    case ECONNREFUSED: return kConnectionRefused;
    case ECONNABORTED: return kConnectionAborted;
    case EADDRINUSE: return kAddressInUse;
    case ENETUNREACH: return kNetworkUnreachable;
    case EIO: return kGenFailure;
    default: return kGenFailure;
  }
}

// Call it straight after the failed call, since other library calls may overwrite errno; an errno
// of 0 gives kSuccess.
Code LastError() { return FromErrno(errno); }

std::string Describe(Code code) {
  const char* text = nullptr;
  switch (code) {
    case kSuccess: text = "success"; break;
    case kFileNotFound: text = "file not found"; break;
    case kPathNotFound: text = "path not found"; break;
    case kAccessDenied: text = "access denied"; break;
    case kInvalidHandle: text = "invalid handle"; break;
    case kNotEnoughMemory: text = "not enough memory"; break;
    case kInvalidData: text = "invalid data"; break;
    case kGenFailure: text = "general failure"; break;
    case kNotReady: text = "the device is not ready"; break;
    case kNotSupported: text = "not supported"; break;
    case kInvalidParameter: text = "invalid parameter"; break;
    case kBrokenPipe: text = "broken pipe"; break;
    case kInsufficientBuffer: text = "buffer too small"; break;
    case kAlreadyExists: text = "already exists"; break;
    case kFilenameExcedRange: text = "name too long"; break;
    case kPipeBusy: text = "all pipe instances are busy"; break;
    case kNoData: text = "the pipe is being closed"; break;
    case kPipeNotConnected: text = "no process is on the other end of the pipe"; break;
    case kMoreData: text = "more data is available"; break;
    case kWaitTimeout: text = "wait timed out"; break;
    case kServiceAlreadyRunning: text = "an instance is already running"; break;
    case kFailedServiceControllerConnect: text = "the program does not run as a service"; break;
    case kTimeout: text = "timed out"; break;
    case kAlreadyInitialized: text = "already initialised or open"; break;
    case kNoSystemResources: text = "not enough resources"; break;
    case kRegistryCorrupt: text = "the registry database is corrupt"; break;
    case kRegistryIoFailed: text = "the registry database could not be read or written"; break;
    case kKeyDeleted: text = "the registry key was deleted"; break;
    case kUnsupportedType: text = "the value has another type"; break;
    case kHostNotFound: text = "host not found"; break;
    case kTryAgain: text = "name lookup failed for now, try again"; break;
    case kNoRecovery: text = "name lookup failed"; break;
    case kNoAddressData: text = "the name has no address"; break;
    // text stays null, so the number prints alone.
    default: break;
  }
  std::string out = "error " + std::to_string(code);
  if (text) {
    out += " (";
    out += text;
    out += ")";
  }
  return out;
}

}  // namespace kvt::err
