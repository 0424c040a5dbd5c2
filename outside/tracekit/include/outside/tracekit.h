#pragma once
// The tracing library of the configuration plug-ins: scopes that show a
// function's entry with its arguments and, at the close, its final result,
// and single trace events. Every line goes to one sink file, appended whole
// by one write so that lines of several processes never mix.
//
// The sink is $KVT_TRACE_FILE when that is set, else
// $KVT_ROOT/logs/tracekit.log. Lines:
//   <pid> <module> open <function> result=<start> <args>
//   <pid> <module> close <function> result=<final> (0x<final in hex>)
//   <pid> <module> event <event> <args>
// where <args> are the traced values, each a quoted text, "***" or a number.
// Texts are written escaped: no traced value can make a line of its own.
//
// The traced values follow `kinds`, one letter each:
//   s  a text (const char*; a null pointer is written as (null))
//   *  a secret text (const char*), written as "***" whatever it holds
//   d  an int, in decimal
//   x  an unsigned int, as 0x%08X
// Any other letter ends the list.

#include <cstdint>

extern "C" {

// The scope object, constructed in place in memory the caller provides and
// frees after the close.
struct TraceScope {
  std::int32_t ssId;   // module id
  std::int32_t msgId;  // function number
  int* retValPtr;      // the caller's result variable, read at the close; may be null
};

// Opens a scope whose close shows *result. Returns the object.
TraceScope* tkOpenScopeWithResult(TraceScope* object, int* result, int module, int function, const char* kinds,
                                  ...);
// Opens a scope without a result.
TraceScope* tkOpenScope(TraceScope* object, int module, int function, const char* kinds, ...);
// Ends the scope; the caller then frees the object.
void tkCloseScope(TraceScope* object);
// Writes one trace event.
void tkTraceEvent(int module, int event, const char* kinds, ...);

}  // extern "C"
