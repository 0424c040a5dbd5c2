// The fault-signal handler, the per-thread translator and alternate signal
// stack, and the capture of call stacks at faults and throws.
//
// This file holds no throw expression of its own: it defines the runtime's
// throw routine, which the compiler would otherwise declare for it.

#include "platform/fault.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kvt::fault {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Our own alternate stack; its handler unwinds and allocates the exception,
// which under the address sanitizer takes far more than SIGSTKSZ.
constexpr std::size_t kAltStackSize = 256 * 1024;
// An alternate stack already set for the thread (the sanitizer's, say) is
// used when it has at least this much room.
constexpr std::size_t kMinAltStackSize = 64 * 1024;
// Faults this far below the lowest stack address, or this far above it,
// are taken as the stack running out.
constexpr std::uintptr_t kGuardSpanBelow = 1024 * 1024;
constexpr std::uintptr_t kGuardSpanAbove = 64 * 1024;
// Frames walked from inside the handler before the faulting one.
constexpr int kHandlerFrames = 16;

struct sigaction g_previous[NSIG];
std::once_flag g_installed;

// Everything the handler reads is trivially initialised thread-local data,
// safe to touch from a signal handler.
thread_local Translator t_translator = nullptr;
thread_local int t_translator_depth = 0;
thread_local int t_throw_capture_depth = 0;
thread_local CallStack t_stack;
thread_local std::uintptr_t t_stack_low = 0;
thread_local std::uintptr_t t_guard_size = 0;
thread_local std::uintptr_t t_alt_low = 0;
thread_local std::uintptr_t t_alt_high = 0;
thread_local void* t_alt_mapping = nullptr;
thread_local std::size_t t_alt_mapping_size = 0;
thread_local stack_t t_previous_alt{};

// Keeps `first` and the frames after it, as far as `walked` reaches; when
// `first` is not among them it stands alone.
void StoreFrom(const void* first, void* const* walked, int count, std::size_t skip_limit) {
  CallStack& out = t_stack;
  out.count = 0;
  int start = -1;
  for (int i = 0; i < count && static_cast<std::size_t>(i) <= skip_limit; ++i) {
    if (walked[i] == first) {
      start = i;
      break;
    }
  }
  if (start < 0) {
    out.frames[0] = first;
    out.count = 1;
    return;
  }
  for (int i = start; i < count && out.count < kMaxFrames; ++i) out.frames[out.count++] = walked[i];
}

std::uintptr_t ProgramCounterOf(const ucontext_t& uc) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc.uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc.uc_mcontext.pc);
#else
#error "fault translation knows the processor context of x86-64 and AArch64 only"
#endif
}

std::uintptr_t StackPointerOf(const ucontext_t& uc) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc.uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc.uc_mcontext.sp);
#endif
}

std::uintptr_t FramePointerOf(const ucontext_t& uc) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc.uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc.uc_mcontext.regs[29]);
#endif
}

bool OnAltStack(std::uintptr_t sp) { return sp >= t_alt_low && sp < t_alt_high; }

bool Synchronous(const siginfo_t* info) {
  // Raised by the processor (si_code > 0), not sent by kill, tgkill or sigqueue.
  return info != nullptr && info->si_code > 0;
}

std::uintptr_t AccessKind(const ucontext_t* uc) {
#if defined(__x86_64__)
  constexpr greg_t kPageFault = 14;
  if (uc->uc_mcontext.gregs[REG_TRAPNO] != kPageFault) return kRead;
  greg_t error = uc->uc_mcontext.gregs[REG_ERR];
  if (error & 0x10) return kExecute;  // instruction fetch
  return (error & 0x2) ? kWrite : kRead;
#elif defined(__aarch64__)
  // The kernel appends the syndrome register as a record of its own.
  constexpr std::uint32_t kEsrMagic = 0x45535201;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.__reserved);
  const unsigned char* end = p + sizeof uc->uc_mcontext.__reserved;
  while (p + 8 <= end) {
    std::uint32_t magic, size;
    std::memcpy(&magic, p, 4);
    std::memcpy(&size, p + 4, 4);
    if (magic == 0 || size < 8 || size > static_cast<std::size_t>(end - p)) break;
    if (magic == kEsrMagic && size >= 16) {
      std::uint64_t esr;
      std::memcpy(&esr, p + 8, 8);
      std::uint64_t ec = esr >> 26;
      if (ec == 0x20 || ec == 0x21) return kExecute;  // instruction abort
      return (esr & (1u << 6)) ? kWrite : kRead;      // data abort: WnR
    }
    p += size;
  }
  return kRead;
#endif
}

bool IsStackOverflow(std::uintptr_t address) {
  if (t_stack_low == 0) return false;
  std::uintptr_t below = std::max(t_guard_size, kGuardSpanBelow);
  std::uintptr_t lowest = t_stack_low > below ? t_stack_low - below : 0;
  return address >= lowest && address < t_stack_low + kGuardSpanAbove;
}

std::uint32_t FloatingPointCode(int si_code) {
  switch (si_code) {
    case FPE_INTDIV:
      return kIntegerDivideByZero;
    case FPE_INTOVF:
      return kIntegerOverflow;
    case FPE_FLTDIV:
      return kFloatDivideByZero;
    case FPE_FLTOVF:
      return kFloatOverflow;
    case FPE_FLTUND:
      return kFloatUnderflow;
    case FPE_FLTRES:
      return kFloatInexactResult;
    case FPE_FLTSUB:
      return kArrayBoundsExceeded;
    case FPE_FLTINV:
    default:
      return kFloatInvalidOperation;
  }
}

void Fill(int sig, const siginfo_t* info, const ucontext_t* uc, Record* record) {
  record->signal = sig;
  record->signal_code = info->si_code;
  record->context = Context(*uc);
  record->address = reinterpret_cast<const void*>(ProgramCounterOf(*uc));
  record->continuable = true;
  auto data = reinterpret_cast<std::uintptr_t>(info->si_addr);
  switch (sig) {
    case SIGSEGV:
      // A protection fault that is no page fault (a non-canonical address,
      // say) tells no address, as on the original platform.
      if (info->si_code == SI_KERNEL) data = ~std::uintptr_t{0};
      record->code = IsStackOverflow(data) ? kStackOverflow : kAccessViolation;
      record->parameters[0] = AccessKind(uc);
      record->parameters[1] = data;
      record->parameter_count = 2;
      break;
    case SIGBUS:
      if (info->si_code == BUS_ADRALN) {
        record->code = kDatatypeMisalignment;
      } else {
        record->code = kInPageError;
        record->parameters[0] = AccessKind(uc);
        record->parameters[1] = data;
        record->parameters[2] = kIoDeviceError;
        record->parameter_count = 3;
      }
      break;
    case SIGFPE:
      record->code = FloatingPointCode(info->si_code);
      break;
    case SIGILL:
      record->code = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? kPrivilegedInstruction
                                                                                  : kIllegalInstruction;
      break;
    default:
      break;
  }
}

// The course the fault would have taken without us.
void PassOn(int sig, siginfo_t* info, void* uc) {
  const struct sigaction& previous = g_previous[sig];
  const bool has_function = (previous.sa_flags & SA_SIGINFO)
                                ? previous.sa_sigaction != nullptr
                                : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
  if (has_function) {
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(sig, info, uc);
    } else {
      previous.sa_handler(sig);
    }
    // A sent signal has been handled. A fault would come back at once and
    // run in circles, so it ends the process below instead.
    if (!Synchronous(info)) return;
  } else if (!Synchronous(info) && previous.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  // Returning re-runs the faulting instruction, which now ends the process
  // with a core. A sent signal is sent again; it is blocked while we run
  // and arrives as we return.
  if (!Synchronous(info)) raise(sig);
}

void OnFault(int sig, siginfo_t* info, void* raw) {
  const int saved_errno = errno;
  auto* uc = static_cast<ucontext_t*>(raw);
  const Translator translator = t_translator;
  // A fault inside a signal handler, our own translator included, is not
  // translated: there is no sound frame to throw into.
  if (translator != nullptr && Synchronous(info) && !OnAltStack(StackPointerOf(*uc))) {
    Record record;
    Fill(sig, info, uc, &record);
    void* walked[kMaxFrames + kHandlerFrames];
    int count = backtrace(walked, static_cast<int>(std::size(walked)));
    StoreFrom(record.address, walked, count, kHandlerFrames);
    // The exception leaves this handler without the kernel's return path,
    // which would restore the signal mask; restore it here, or the next
    // fault of this kind would find its signal blocked and kill the process.
    pthread_sigmask(SIG_SETMASK, &uc->uc_sigmask, nullptr);
    errno = saved_errno;
    translator(record);
  }
  PassOn(sig, info, raw);
  errno = saved_errno;
}

void InstallHandlers() {
  // The first walk loads the unwinder; do it here, not in a handler.
  void* warm[2];
  backtrace(warm, 2);
  for (int sig : kFaultSignals) {
    sigaction(sig, nullptr, &g_previous[sig]);
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(sig, &action, nullptr);
  }
}

void LearnStackBounds() {
  t_stack_low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) t_stack_low = reinterpret_cast<std::uintptr_t>(low);
  if (pthread_attr_getguardsize(&attr, &guard) == 0) t_guard_size = guard;
  pthread_attr_destroy(&attr);
}

void SetUpAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kMinAltStackSize) {
    t_alt_low = reinterpret_cast<std::uintptr_t>(current.ss_sp);
    t_alt_high = t_alt_low + current.ss_size;
    return;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = kAltStackSize + page;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Without it, faults are still translated; only a stack overflow is not.
  if (mapping == MAP_FAILED) return;
  mprotect(mapping, page, PROT_NONE);  // an overflowing handler faults, not scribbles
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mapping) + page;
  ours.ss_size = kAltStackSize;
  if (sigaltstack(&ours, &t_previous_alt) != 0) {
    munmap(mapping, size);
    return;
  }
  t_alt_mapping = mapping;
  t_alt_mapping_size = size;
  t_alt_low = reinterpret_cast<std::uintptr_t>(ours.ss_sp);
  t_alt_high = t_alt_low + ours.ss_size;
}

void TearDownAltStack() {
  if (t_alt_mapping != nullptr) {
    stack_t previous = t_previous_alt;
    if (previous.ss_flags & SS_DISABLE) {
      previous = stack_t{};
      previous.ss_flags = SS_DISABLE;
    }
    sigaltstack(&previous, nullptr);
    munmap(t_alt_mapping, t_alt_mapping_size);
    t_alt_mapping = nullptr;
  }
  t_alt_low = t_alt_high = 0;
}

using CxaThrow = void (*)(void*, void*, void (*)(void*));

CxaThrow RealCxaThrow() {
  static const CxaThrow real = [] {
    void* symbol = dlsym(RTLD_NEXT, "__cxa_throw");
    CxaThrow fn = nullptr;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
  }();
  return real;
}

__attribute__((noinline)) void CaptureThrow(const void* thrower) {
  // The translator's own throw runs on the alternate stack; the stack of
  // the fault is already captured.
  if (OnAltStack(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)))) return;
  void* walked[kMaxFrames + kHandlerFrames];
  int count = backtrace(walked, static_cast<int>(std::size(walked)));
  StoreFrom(thrower, walked, count, kHandlerFrames);
}

}  // namespace

std::uintptr_t Context::program_counter() const { return ProgramCounterOf(uc_); }
std::uintptr_t Context::stack_pointer() const { return StackPointerOf(uc_); }
std::uintptr_t Context::frame_pointer() const { return FramePointerOf(uc_); }

void Context::Assign(const ucontext_t& uc) {
  std::memcpy(&uc_, &uc, sizeof uc_);
#if defined(__x86_64__)
  // The kernel's fpregs points into its signal frame, whose first bytes are
  // this layout; keep a copy of our own.
  if (uc.uc_mcontext.fpregs != nullptr) {
    std::memcpy(&uc_.__fpregs_mem, uc.uc_mcontext.fpregs, sizeof uc_.__fpregs_mem);
    uc_.uc_mcontext.fpregs = &uc_.__fpregs_mem;
  }
#endif
}

ScopedTranslator::ScopedTranslator(Translator translator) : previous_(t_translator) {
  std::call_once(g_installed, InstallHandlers);
  if (t_translator_depth++ == 0) {
    LearnStackBounds();
    SetUpAltStack();
  }
  t_translator = translator;
}

ScopedTranslator::~ScopedTranslator() {
  t_translator = previous_;
  if (--t_translator_depth == 0) TearDownAltStack();
}

Translator CurrentTranslator() { return t_translator; }

#if defined(__clang__)
#define KVT_OPAQUE __attribute__((noinline))
#else
#define KVT_OPAQUE __attribute__((noinline, noipa))
#endif

KVT_OPAQUE void GuardedCall(void (*fn)(void*), void* context) { fn(context); }

const CallStack& CapturedStack() { return t_stack; }

void ClearCapturedStack() { t_stack.count = 0; }

ScopedThrowCapture::ScopedThrowCapture() { ++t_throw_capture_depth; }
ScopedThrowCapture::~ScopedThrowCapture() { --t_throw_capture_depth; }

}  // namespace kvt::fault

// The runtime's throw routine, interposed: the program's definition comes
// before the C++ runtime's, which it passes every throw on to.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void __cxa_throw(void* object, void* type,
                                                                                void (*destroy)(void*)) {
  using namespace kvt::fault;
  if (t_throw_capture_depth > 0) CaptureThrow(__builtin_return_address(0));
  const CxaThrow real = RealCxaThrow();
  if (real == nullptr) std::abort();
  real(object, type, destroy);
  __builtin_unreachable();
}
