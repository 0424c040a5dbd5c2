#pragma once
// Processor faults as exceptions, and call stacks for the log.
//
// A thread that holds a ScopedTranslator gets its synchronous faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL raised by the instruction it runs) as a
// Record in the shape of a structured-exception record: the Windows
// exception code, its parameters, the fault address and a copy of the
// processor context. The translator throws the exception the caller wants;
// the throw unwinds the faulting frames, so objects in scope are destroyed.
// Everything else keeps its default course: a fault on a thread without a
// translator, or a fault signal sent by kill(), ends the process as before
// (with a core, or through the handler that was there first, such as the
// address sanitizer's). Termination and other asynchronous signals are
// never touched.
//
// Code that may fault inside a guarded call must be compiled with
// -fnon-call-exceptions, so that a faulting instruction can throw like a
// call; linking kvt_fault adds the option to the linking target (see the
// CMakeLists). A fault in a frame compiled without it that has destructors
// to run ends the process through std::terminate. gcc honours the option fully; clang
// takes loads and stores for instructions that cannot throw, so under
// clang the destructors of frames between the guard and the fault may be
// skipped, and a guard must reach its body through GuardedCall.
//
// Each thread translating faults runs its handler on an alternate signal
// stack of its own, so that a stack overflow is caught too; the thread's
// stack is whole again once the exception has left the overflowing frames.

#include <signal.h>
#include <ucontext.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

namespace kvt::fault {

// Exception codes, as the Windows platform numbers them.
inline constexpr std::uint32_t kDatatypeMisalignment = 0x80000002;
inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kInPageError = 0xC0000006;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr std::uint32_t kFloatDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kFloatInexactResult = 0xC000008F;
inline constexpr std::uint32_t kFloatInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kFloatOverflow = 0xC0000091;
inline constexpr std::uint32_t kFloatUnderflow = 0xC0000093;
inline constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kIntegerOverflow = 0xC0000095;
inline constexpr std::uint32_t kPrivilegedInstruction = 0xC0000096;
inline constexpr std::uint32_t kStackOverflow = 0xC00000FD;
// A C++ exception as a structured-exception guard sees it.
inline constexpr std::uint32_t kCppException = 0xE06D7363;

// First parameter of an access violation, stack overflow or in-page error.
inline constexpr std::uintptr_t kRead = 0;
inline constexpr std::uintptr_t kWrite = 1;
inline constexpr std::uintptr_t kExecute = 8;
// Third parameter of an in-page error: the cause, as an NT status.
inline constexpr std::uintptr_t kIoDeviceError = 0xC0000185;

inline constexpr std::size_t kMaxParameters = 15;

// The processor state at the fault. A copy of the kernel's ucontext_t,
// floating-point state included: the copy's fpregs pointer is kept
// pointing at its own copy of that state.
class Context {
 public:
  Context() = default;
  explicit Context(const ucontext_t& uc) { Assign(uc); }
  Context(const Context& other) { Assign(other.uc_); }
  Context& operator=(const Context& other) {
    if (this != &other) Assign(other.uc_);
    return *this;
  }

  const ucontext_t& ucontext() const { return uc_; }
  std::uintptr_t program_counter() const;
  std::uintptr_t stack_pointer() const;
  std::uintptr_t frame_pointer() const;

 private:
  void Assign(const ucontext_t& uc);
  ucontext_t uc_{};
};

struct Record {
  std::uint32_t code = 0;
  bool continuable = true;
  const void* address = nullptr;  // the instruction that faulted
  std::uint32_t parameter_count = 0;
  // Access violation, stack overflow: {kRead, kWrite or kExecute, data
  // address}; in-page error: the same and kIoDeviceError; others: none.
  std::array<std::uintptr_t, kMaxParameters> parameters{};
  int signal = 0;  // where it came from: the signal and its si_code
  int signal_code = 0;
  Context context;
};

// Turns a fault into an exception. It throws; if it returns instead, the
// fault takes its default course and the process ends. It runs on the
// alternate signal stack with the thread's signal mask as it was before
// the fault; the faulting thread's call stack is captured (see below)
// before it is called.
using Translator = void (*)(const Record& record);

// The exception of the default translator.
class Fault : public std::exception {
 public:
  explicit Fault(const Record& record);
  const Record& record() const noexcept { return record_; }
  // "processor fault 0xC0000005"
  const char* what() const noexcept override { return text_; }

 private:
  Record record_;
  char text_[32];
};

// The default translator: throws Fault.
[[noreturn]] void ThrowFault(const Record& record);

// Installs `translator` for the calling thread and keeps the one it
// replaced, which the destructor puts back. Objects nest; they belong to
// the thread that made them.
class ScopedTranslator {
 public:
  explicit ScopedTranslator(Translator translator = &ThrowFault);
  ~ScopedTranslator();
  ScopedTranslator(const ScopedTranslator&) = delete;
  ScopedTranslator& operator=(const ScopedTranslator&) = delete;

 private:
  Translator previous_;
};

// The calling thread's translator, or null.
Translator CurrentTranslator();

// Calls fn(context) across a boundary the optimiser cannot see through, so
// that the caller's catch covers the call even when the compiler proves
// the body cannot throw: a body that only touches its own stack can still
// overflow it. Guards call their bodies through it. (A frame between the
// guard and the fault that has destructors to run and calls such a body
// directly still ends in std::terminate on an overflow.)
void GuardedCall(void (*fn)(void*), void* context);

template <typename Fn>
void GuardedCall(Fn&& fn) {
  GuardedCall([](void* f) { (*static_cast<std::remove_reference_t<Fn>*>(f))(); }, &fn);
}

// Call stacks. Each thread has one captured stack: the last fault its
// translator saw, or the last throw while a ScopedThrowCapture was armed
// on it, whichever came later.
inline constexpr std::size_t kMaxFrames = 40;

struct CallStack {
  std::size_t count = 0;
  std::array<const void*, kMaxFrames> frames{};
};

// The calling thread's captured stack. A fault's starts at the faulting
// instruction; a throw's starts in the function that threw (the return
// address of its call to the runtime's throw routine).
const CallStack& CapturedStack();
void ClearCapturedStack();

// While one is alive on a thread, every C++ throw on that thread records
// its stack. Throws elsewhere, or with none armed, cost a thread-local
// read. Objects nest.
class ScopedThrowCapture {
 public:
  ScopedThrowCapture();
  ~ScopedThrowCapture();
  ScopedThrowCapture(const ScopedThrowCapture&) = delete;
  ScopedThrowCapture& operator=(const ScopedThrowCapture&) = delete;
};

// An address for the log: "0x" and at least eight upper-case hexadecimal
// digits; then, when it lies in a loaded module, " [", the module's file
// name without its folder, " ", the number of its loadable segment that
// holds the address (1 for the first PT_LOAD of its program headers) as
// four upper-case hexadecimal digits, ":", the offset from that segment's
// start as eight upper-case hexadecimal digits, and "]".
// "0x00401A2C [vorx 0002:00001A2C]". Not for use inside a signal handler.
std::string AddressText(const void* address);

}  // namespace kvt::fault
