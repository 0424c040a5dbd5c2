/*
 * Checks that processor faults turn into C++ exceptions carrying a record, and that untranslated
 * faults and sent signals still end the process. Small out-of-line functions provoke the faults
 * and throws, some leaving their caller's return address in a shared global. FaultOf runs one
 * under GuardedCall and returns the record, which tests compare with the saved context, that
 * global and the captured stack. Where the process must die, StatusOfChild runs the case in a fork
 * and EndedBy judges the wait status. A translator or throw capture must already be in scope on
 * the thread that faults or throws.
 */
#include "platform/fault.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KVT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_ADDRESS_SANITIZER 1
#endif
#endif

namespace kvt::fault {
namespace {

#ifdef KVT_ADDRESS_SANITIZER
// The sanitizer's own handler reports a fault that is not ours and exits.
constexpr bool kSanitizerReportsFaults = true;
#else
constexpr bool kSanitizerReportsFaults = false;
#endif

// Volatile, so the compiler cannot see the constant and optimize the bad access away.
// ReadBeyondTheFile points it at its own mapping, and the test that runs it puts the old value
// back.
volatile std::uintptr_t g_low_address = 0x10;
volatile int g_zero = 0;
// Read in two ways: Recurse counts up from 0 and so does not meet -1, while ThrowFromDepth only
// needs it to be nonzero.
volatile int g_never = -1;
// The return address into the caller of the last faulting or throwing
// function: the second frame its stack must show.
const void* volatile g_caller = nullptr;

__attribute__((noinline)) void WriteTo(std::uintptr_t address) {
  // Stored before the access, because nothing after a faulting line runs. Inlining would make this
  // the return address of some outer function, hence noinline.
  g_caller = __builtin_return_address(0);
  *reinterpret_cast<volatile int*>(address) = 1;
}

__attribute__((noinline)) int ReadFrom(std::uintptr_t address) {
  g_caller = __builtin_return_address(0);
  return *reinterpret_cast<volatile int*>(address);
}

// A volatile target keeps the quotient, and with it the division, from being dropped as unused.
volatile int g_sink = 0;

// Without no_sanitize, an undefined-behaviour sanitizer would check the divisor itself before the
// processor could fault on it.
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero(int n) { g_sink = n / g_zero; }

// Uses up the stack: each call holds at least 512 bytes, so 8 MiB are gone within 16384 calls. The
// addition after the inner call keeps it from becoming a tail call, which would reuse one frame
// and loop.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == g_never) return 0;
  return Recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) void ThrowHere() {
  g_caller = __builtin_return_address(0);
  throw std::runtime_error("thrown here");
}

// Puts depth + 1 frames of itself below ThrowHere. Adding `here` after the inner call rules out a
// tail call, so the frames really exist.
__attribute__((noinline)) int ThrowFromDepth(int depth) {
  volatile int here = depth;
  if (depth == 0) {
    // True at run time, but the volatile read hides that from the compiler, which must therefore
    // keep the returning path and ordinary frames.
    if (g_never != 0) ThrowHere();
    return 0;
  }
  int below = ThrowFromDepth(depth - 1);
  return below + here;
}

// Guards call their bodies through GuardedCall, so do the tests.
template <typename Fn>
Record FaultOf(Fn fn) {
  // Only Fault is caught here; what another translator throws, such as Custom, passes through to
  // the caller.
  try {
    GuardedCall(fn);
  } catch (const Fault& fault) {
    return fault.record();
  }
  // A non-fatal failure: the test is marked failed but goes on, comparing against an empty record.
  ADD_FAILURE() << "no fault was translated";
  return Record{};
}

// Unrelated to Fault, so catching it proves that the installed translator ran and not the default
// one.
struct Custom : std::exception {
  explicit Custom(std::uint32_t c) : code(c) {}
  std::uint32_t code;
};

void ThrowCustom(const Record& record) { throw Custom(record.code); }
// Returning instead of throwing is how a translator declines a fault.
void DoNotTranslate(const Record&) {}

// Runs fn in a child process without core files; its wait status, or -1
// when it did not end within 30 s.
template <typename Fn>
int StatusOfChild(Fn fn) {
  // Empties the stdio buffers first, so the child inherits no pending text that it could print a
  // second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    fn();
    // A child whose fn returns reports 0. _exit keeps it from running on into the parent's
    // remaining tests or its exit handlers.
    _exit(0);
  }
  // Polls with WNOHANG, 3000 times 10 ms, so a child that faults in an endless loop cannot hang
  // the test run.
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Exit status of a child in which an exception arrived. EndedBy leaves it out of the sanitizer's
// nonzero exits, so a wrongly translated fault cannot pass for a sanitizer report.
constexpr int kTranslated = 3;

::testing::AssertionResult EndedBy(int status, int sig) {
  // Must come before the wait macros, since -1 is StatusOfChild's own mark and not a real wait
  // status.
  if (status == -1) return ::testing::AssertionFailure() << "the child ran on (looping?)";
  if (WIFSIGNALED(status) && WTERMSIG(status) == sig) return ::testing::AssertionSuccess();
  // A sanitizer reports the fault itself and then exits, or aborts when its
  // options say abort_on_error.
  if (kSanitizerReportsFaults && sig != SIGTERM && sig != SIGINT &&
      ((WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != kTranslated) ||
       (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT))) {
    return ::testing::AssertionSuccess();
  }
  if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
  return ::testing::AssertionFailure() << "exited with " << WEXITSTATUS(status);
}

TEST(FaultTranslation, LowAddressAccessIsAnAccessViolationAndTheProgramGoesOn) {
  ScopedTranslator guard;
  // Again and again: each translated fault must leave its signal unblocked.
  for (int round = 0; round < 3; ++round) {
    Record write = FaultOf([] { WriteTo(g_low_address); });
    EXPECT_EQ(write.code, kAccessViolation);
    EXPECT_TRUE(write.continuable);
    EXPECT_EQ(write.signal, SIGSEGV);
    ASSERT_EQ(write.parameter_count, 2u);
    EXPECT_EQ(write.parameters[0], kWrite);
    EXPECT_EQ(write.parameters[1], 0x10u);
    // The record's address is that of the faulting instruction; the memory address that was
    // touched is in parameters[1].
    EXPECT_EQ(write.address, reinterpret_cast<const void*>(write.context.program_counter()));

    Record read = FaultOf([] { ReadFrom(g_low_address); });
    EXPECT_EQ(read.code, kAccessViolation);
    EXPECT_EQ(read.parameters[0], kRead);
    EXPECT_EQ(read.parameters[1], 0x10u);
  }
}

TEST(FaultTranslation, TheFaultsStackStartsAtTheFaultingInstruction) {
  ScopedTranslator guard;
  // Drops any stack left by earlier work on this thread, so that what is read below comes from
  // this fault.
  ClearCapturedStack();
  Record record = FaultOf([] { WriteTo(g_low_address); });
  const CallStack& stack = CapturedStack();
  ASSERT_GE(stack.count, 2u);
  EXPECT_EQ(stack.frames[0], record.address);
  EXPECT_EQ(stack.frames[1], g_caller);
  // The copied context stands on its own: its floating-point state is its own copy.
  Context copy = record.context;
  EXPECT_EQ(copy.program_counter(), record.context.program_counter());
  EXPECT_EQ(copy.stack_pointer(), record.context.stack_pointer());
#if defined(__x86_64__)
  // On x86-64 the machine context refers to its floating-point state by pointer. A plain
  // member-wise copy would still point into the source record, so the pointer must have been
  // redirected.
  EXPECT_EQ(copy.ucontext().uc_mcontext.fpregs, &copy.ucontext().__fpregs_mem);
#endif
}

__attribute__((noinline)) void IllegalInstruction() {
#if defined(__x86_64__)
  asm volatile("ud2");
#elif defined(__aarch64__)
  asm volatile("udf #0");
#endif
}

// A shared mapping of a file that has no bytes: touching it is a bus error.
__attribute__((noinline)) void ReadBeyondTheFile() {
  char name[] = "/tmp/kvt-fault-XXXXXX";
  int fd = mkstemp(name);
  // The name can go at once: the descriptor, and later the mapping, keep the file alive, and
  // nothing is left in /tmp.
  unlink(name);
  // Mapping an empty file succeeds; the fault comes only when the page, which lies wholly past the
  // end of the file, is read.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  // Passing the address through the global lets the test compare it with the record and unmap the
  // page afterwards.
  g_low_address = reinterpret_cast<std::uintptr_t>(page);
  ReadFrom(g_low_address);
}

TEST(FaultTranslation, EachKindOfFaultHasItsCode) {
  ScopedTranslator guard;
  struct Case {
    const char* what;
    void (*fault)();
    std::uint32_t code;
    int sig;
    std::uint32_t parameters;
  };
  const Case cases[] = {
      {"division", [] { DivideByZero(7); }, kIntegerDivideByZero, SIGFPE, 0},
      {"illegal instruction", IllegalInstruction, kIllegalInstruction, SIGILL, 0},
      {"bus error", ReadBeyondTheFile, kInPageError, SIGBUS, 3},
  };
  for (const Case& c : cases) {
    // Saved for each case because the bus error case overwrites the global, and later tests rely
    // on the low address.
    const std::uintptr_t low = g_low_address;
    Record record = FaultOf(c.fault);
    EXPECT_EQ(record.code, c.code) << c.what;
    EXPECT_EQ(record.signal, c.sig) << c.what;
    EXPECT_EQ(record.parameter_count, c.parameters) << c.what;
    // An in-page error has one parameter more than an access violation: the access kind, the
    // address, then a status code.
    if (c.code == kInPageError) {
      EXPECT_EQ(record.parameters[0], kRead);
      EXPECT_EQ(record.parameters[1], g_low_address);
      EXPECT_EQ(record.parameters[2], kIoDeviceError);
      munmap(reinterpret_cast<void*>(g_low_address), 4096);
    }
    g_low_address = low;
  }
  Record division;
  division.code = kIntegerDivideByZero;
  EXPECT_EQ(std::string(Fault(division).what()), "processor fault 0xC0000094");
}

struct SetOnDestruction {
  bool* flag;
  ~SetOnDestruction() { *flag = true; }
};

// The object is alive when WriteTo faults, so its flag can only be set if unwinding from the fault
// runs this frame's cleanup.
__attribute__((noinline)) void FaultWithObjectInScope(bool* destroyed) {
  SetOnDestruction object{destroyed};
  WriteTo(g_low_address);
}

TEST(FaultTranslation, UnwindingDestroysTheObjectsInScope) {
#if defined(__clang__)
  // clang takes a load or store for an instruction that cannot throw, so it
  // keeps no cleanup for a frame whose calls only touch memory.
  GTEST_SKIP() << "clang leaves out the cleanups of frames it takes for non-throwing";
#endif
  ScopedTranslator guard;
  bool destroyed = false;
  FaultOf([&] { FaultWithObjectInScope(&destroyed); });
  EXPECT_TRUE(destroyed);
}

TEST(FaultTranslation, StackOverflowIsCaughtAndTheThreadGoesOn) {
  std::vector<std::uint32_t> codes;
  int after = 0;
  // Overflows a worker's stack rather than the test runner's. The second round shows that the
  // first overflow left the thread able to detect another.
  std::thread worker([&] {
    ScopedTranslator guard;
    for (int round = 0; round < 2; ++round) {
      try {
        GuardedCall([] { Recurse(0); });
      } catch (const Fault& fault) {
        codes.push_back(fault.record().code);
      }
    }
    // The same thread still faults and translates as usual.
    after = static_cast<int>(FaultOf([] { WriteTo(g_low_address); }).code == kAccessViolation);
  });
  // Joining first makes it valid to read codes and after, which the worker writes without a lock.
  worker.join();
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{kStackOverflow, kStackOverflow}));
  EXPECT_EQ(after, 1);
}

TEST(FaultTranslation, TranslatorsNestAndBelongToTheirThread) {
  EXPECT_EQ(CurrentTranslator(), nullptr);
  {
    ScopedTranslator outer(&ThrowCustom);
    {
      ScopedTranslator inner;
      EXPECT_EQ(CurrentTranslator(), &ThrowFault);
      EXPECT_EQ(FaultOf([] { WriteTo(g_low_address); }).code, kAccessViolation);
    }
    EXPECT_EQ(CurrentTranslator(), &ThrowCustom);
    std::uint32_t code = 0;
    try {
      GuardedCall([] { DivideByZero(1); });
    } catch (const Custom& custom) {
      code = custom.code;
    }
    EXPECT_EQ(code, kIntegerDivideByZero);
    // Starts out non-null, so the nullptr expected below must have come from the new thread.
    Translator elsewhere = &ThrowFault;
    std::thread([&] { elsewhere = CurrentTranslator(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
  }
  EXPECT_EQ(CurrentTranslator(), nullptr);
}

TEST(FaultDefaultCourse, AFaultOnAThreadWithoutTranslatorEndsTheProcess) {
  int status = StatusOfChild([] {
    ScopedTranslator guard;  // the handlers are in place, but not for the other thread
    std::thread([] {
      try {
        WriteTo(g_low_address);
      } catch (...) {
        _exit(kTranslated);
      }
    }).join();
  });
  EXPECT_TRUE(EndedBy(status, SIGSEGV));
}

TEST(FaultDefaultCourse, AFaultTheTranslatorLetsPassEndsTheProcess) {
  struct Case {
    void (*fault)();
    int sig;
  };
  const Case cases[] = {
      {[] { WriteTo(g_low_address); }, SIGSEGV},
      {[] { DivideByZero(1); }, SIGFPE},
  };
  for (const Case& c : cases) {
    int status = StatusOfChild([&] {
      // The guard puts the handlers in place, yet its translator returns, so the fault must take
      // the default course and reach no catch block.
      ScopedTranslator guard(&DoNotTranslate);
      try {
        c.fault();
      } catch (...) {
        _exit(kTranslated);
      }
    });
    EXPECT_TRUE(EndedBy(status, c.sig)) << "signal " << c.sig;
  }
}

TEST(FaultDefaultCourse, SentSignalsAreNotTranslated) {
  for (int sig : {SIGTERM, SIGINT, SIGSEGV, SIGFPE}) {
    int status = StatusOfChild([&] {
      ScopedTranslator guard;
      try {
        // raise delivers the signal without any faulting instruction, so even SIGSEGV and SIGFPE
        // must end the process instead of becoming exceptions.
        raise(sig);
      } catch (...) {
        _exit(kTranslated);
      }
    });
    EXPECT_TRUE(EndedBy(status, sig)) << "signal " << sig;
  }
}

TEST(ThrowCapture, AnArmedThrowRecordsItsStackFromTheThrower) {
  ClearCapturedStack();
  {
    ScopedThrowCapture arm;
    try {
      ThrowHere();
    } catch (const std::runtime_error&) {
    }
  }
  // Read after the capture object is gone: disarming stops new recordings but keeps the last one.
  const CallStack& stack = CapturedStack();
  ASSERT_GE(stack.count, 2u);
  // Frame 1 is ThrowHere's caller, so frame 0 is ThrowHere itself: no
  // frame of the throw machinery comes first.
  EXPECT_EQ(stack.frames[1], g_caller);
  // Equal load bases show that frame 0 lies in the module holding ThrowHere and not in a
  // separately loaded runtime library.
  Dl_info thrower{}, frame{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ThrowHere), &thrower), 0);
  ASSERT_NE(dladdr(stack.frames[0], &frame), 0);
  EXPECT_EQ(frame.dli_fbase, thrower.dli_fbase);
}

TEST(ThrowCapture, UnarmedThrowsAndOtherThreadsLeaveTheStackAlone) {
  ClearCapturedStack();
  try {
    ThrowHere();
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(CapturedStack().count, 0u);

  ScopedThrowCapture arm;
  // Filled by the worker after it arms itself. Its count of two or more, beside the zero on this
  // thread, shows that both the arming and the stack are per thread.
  std::size_t other_armed = 0;
  std::thread([&] {
    try {
      ThrowHere();  // not armed on this thread
    } catch (const std::runtime_error&) {
    }
    ScopedThrowCapture other;
    try {
      ThrowHere();
    } catch (const std::runtime_error&) {
    }
    other_armed = CapturedStack().count;
  }).join();
  EXPECT_GE(other_armed, 2u);
  EXPECT_EQ(CapturedStack().count, 0u);
}

TEST(ThrowCapture, ADeepStackKeepsFortyFrames) {
  ScopedThrowCapture arm;
  try {
    // Gives 61 frames of ThrowFromDepth plus ThrowHere, enough to fill the stack to its limit.
    ThrowFromDepth(60);
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(CapturedStack().count, kMaxFrames);
}

TEST(ThrowCapture, TheTranslatorsOwnThrowKeepsTheFaultsStack) {
  ScopedTranslator guard;
  ScopedThrowCapture arm;
  // Translating the fault throws a Fault while capture is armed; that second throw must not
  // replace the stack recorded at the fault.
  Record record = FaultOf([] { WriteTo(g_low_address); });
  ASSERT_GE(CapturedStack().count, 1u);
  EXPECT_EQ(CapturedStack().frames[0], record.address);
}

TEST(AddressText, AnAddressOutsideEveryModuleIsHexOnly) {
  // Short addresses are padded to eight digits.
  EXPECT_EQ(AddressText(nullptr), "0x00000000");
  EXPECT_EQ(AddressText(reinterpret_cast<const void*>(0x10)), "0x00000010");
}

// The parts of "0x<address> [<module> <segment>:<offset>]", each number in
// upper-case hexadecimal of the width the log format gives it.
struct AddressParts {
  bool ok = false;
  std::uintptr_t address = 0;
  std::string module;
  unsigned long segment = 0;
  std::uintptr_t offset = 0;
};

bool UpperHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

AddressParts PartsOf(const std::string& text) {
  AddressParts parts;
  // The module name lies between the first " [" and the last blank, so it may itself contain
  // blanks. In "0x00401000 [fault_test 0001:00000400]" open is 10, space 22 and colon 27, which
  // leaves eight characters of offset before the "]".
  std::size_t open = text.find(" [");
  std::size_t space = text.rfind(' ');
  std::size_t colon = text.rfind(':');
  if (text.rfind("0x", 0) != 0 || open == std::string::npos || space <= open + 1 || colon < space ||
      text.back() != ']') {
    return parts;
  }
  std::string address = text.substr(2, open - 2);
  std::string segment = text.substr(space + 1, colon - space - 1);
  std::string offset = text.substr(colon + 1, text.size() - colon - 2);
  // The address may be longer than eight digits, as 64-bit ones are, but segment and offset have
  // fixed widths.
  if (!UpperHex(address) || address.size() < 8 || !UpperHex(segment) || segment.size() != 4 ||
      !UpperHex(offset) || offset.size() != 8) {
    return parts;
  }
  parts.ok = true;
  parts.address = std::stoull(address, nullptr, 16);
  parts.module = text.substr(open + 2, space - open - 2);
  parts.segment = std::stoul(segment, nullptr, 16);
  parts.offset = std::stoull(offset, nullptr, 16);
  return parts;
}

TEST(AddressText, ACodeAddressNamesModuleSegmentAndOffset) {
  const auto* code = reinterpret_cast<const char*>(&WriteTo);
  AddressParts at = PartsOf(AddressText(code));
  ASSERT_TRUE(at.ok) << AddressText(code);
  EXPECT_EQ(at.address, reinterpret_cast<std::uintptr_t>(code));
  // The name is expected without its directory, and it ties this check to the file name of the
  // test program.
  EXPECT_EQ(at.module, "fault_test");
  EXPECT_GE(at.segment, 1u);

  // A later address in the same segment: same number, offset moved by as much.
  AddressParts later = PartsOf(AddressText(code + 4));
  ASSERT_TRUE(later.ok);
  EXPECT_EQ(later.segment, at.segment);
  EXPECT_EQ(later.offset, at.offset + 4);

  // Looked up at run time to get the function's address inside the C library.
  void* libc_function = dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(libc_function, nullptr);
  AddressParts libc = PartsOf(AddressText(libc_function));
  ASSERT_TRUE(libc.ok) << AddressText(libc_function);
  EXPECT_EQ(libc.module, "libc.so.6");
}

}  // namespace
}  // namespace kvt::fault
