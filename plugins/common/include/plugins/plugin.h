#pragma once
// The conventions every configuration plug-in library follows: results,
// field tables, and tracing under a mask read when the library is loaded.
//
// Each plug-in library links its own copy of this code; its export list
// keeps the copy private, so two libraries loaded into one host never share
// a trace mask or bind each other's helpers. The error builder ZDR_ERR and
// the category test ZDR_ERR_ERRCODE are basekit's (outside/basekit.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "outside/basekit.h"
#include "outside/tracekit.h"

// Marks a function of the library's export table (the version script lists
// it too).
#define KVT_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// ---- Results --------------------------------------------------------------

constexpr bool IS_SUCCESS(int value) { return value > 0; }

// A success that carries a status code: 0x38000000 | module << 16 | status.
constexpr int ZDR_SUCCESS_STATUS(int module, int status) {
  return static_cast<int>(0x38000000u | (static_cast<std::uint32_t>(module) & 0xFFu) << 16 |
                          (static_cast<std::uint32_t>(status) & 0xFFFFu));
}

// ---- Field tables ---------------------------------------------------------

enum SSPROC_TYPE : std::int32_t {
  ssGetProc = 0,
  ssVerifyProc = 1,
  ssPrepareProc = 2,
  ssSetProc = 3,
  ssApplyProc = 4,
};

using FieldProc = int (*)(const char* record, char* buffer);

struct FIELD_PROCESSOR_DESC {
  const char* field;
  FieldProc getProc;
  FieldProc setProc;
  FieldProc verifyProc;
};

// The host's buffer: the plug-ins write at most this many characters and a NUL.
inline constexpr std::size_t kFieldValueMax = 2047;

// True when `field` is one of the comma-separated names of a record's Fields
// list, compared without regard to case.
bool fieldListed(const char* fields_list, const char* field);

// Runs the function that `mode` selects in the first of `rows` rows (the
// terminator included) whose field equals `field` without regard to case,
// and answers its result. 1, with the buffer untouched, when no row names
// the field, the row has no function for the mode, or the mode selects none.
int runFieldRow(const FIELD_PROCESSOR_DESC* table, std::size_t rows, SSPROC_TYPE mode, const char* record,
                const char* field, char* buffer);

// ---- Tracing --------------------------------------------------------------

// What tells one library from another: its error module, its trace bit and
// its trace module id.
struct PluginIdentity {
  int module;
  unsigned trace_bit;
  int trace_module;
};

// The library's trace mask, set once when it is loaded.
extern int traceFlags;

// Called once from the library's load-time constructor with its identity
// and any address inside the library: sets traceFlags, and tells the
// library's basekit whether to trace system errors.
void attachLibrary(const PluginIdentity& identity, const void* anchor);
const PluginIdentity& libraryIdentity();

// traceFlags & bit; non-zero means trace.
int isTraceEnabled(unsigned bit);
// Sets traceFlags from the Debug values: the value named after the host
// program is an exact mask; when it is 0, a non-zero value named after the
// library (the one holding `module`) switches on every bit.
int getTraceModeFor(const void* module);
// The REG_DWORD under the Debug key named after the base name (no folder,
// no extension) of the library holding `module`, or of the host program
// when `module` is null; 0 when missing or of another type.
unsigned getTraceFlagsForModule(const void* module);
// The Debug key: text 0 and "\Debug". `out` holds at least 2048 bytes.
void getRegKeyPath(char* out);

// Holds one scope object, set at most once; closes and frees it when it
// goes out of scope.
class TraceScopePtr {
 public:
  TraceScopePtr() = default;
  ~TraceScopePtr();
  TraceScopePtr(const TraceScopePtr&) = delete;
  TraceScopePtr& operator=(const TraceScopePtr&) = delete;
  void set(TraceScope* scope);
  TraceScope* get() const { return scope_; }

 private:
  TraceScope* scope_ = nullptr;
};

// The scope of one traced function. The function keeps its result in the
// variable it names here and returns that variable, so the close, which runs
// after the return value is taken, shows the final result:
//
//   int result = 1;
//   FunctionTrace trace(12, &result, "ss", record, buffer);
//   ...
//   return result;
//
// `kinds` and the values are tracekit's ('*' for a secret). Nothing is
// traced unless the library's trace bit is set; a failed allocation only
// drops the scope.
class FunctionTrace {
 public:
  template <typename... Args>
  FunctionTrace(int function, int* result, const char* kinds, Args... args) {
    if (!isTraceEnabled(libraryIdentity().trace_bit)) return;
    void* memory = std::malloc(sizeof(TraceScope));
    if (memory == nullptr) return;
    scope_.set(result != nullptr
                   ? tkOpenScopeWithResult(static_cast<TraceScope*>(memory), result, libraryIdentity().trace_module,
                                           function, kinds, args...)
                   : tkOpenScope(static_cast<TraceScope*>(memory), libraryIdentity().trace_module, function, kinds,
                                 args...));
  }

 private:
  TraceScopePtr scope_;
};

// One trace event, when the library's trace bit is set.
template <typename... Args>
void traceEvent(int event, const char* kinds, Args... args) {
  if (isTraceEnabled(libraryIdentity().trace_bit)) tkTraceEvent(libraryIdentity().trace_module, event, kinds, args...);
}
