/*
 * Builds each trace line in memory and appends it to the sink. Opens and events start with Head,
 * add what AppendArgs takes from the argument list and pass the line to WriteLine, which opens and
 * closes the sink for each one. A scope's state stays in the caller's TraceScope, filled by Open
 * and read by tkCloseScope.
 */
#include "outside/tracekit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/path.h"

namespace {

// Worked out for each line. Only the default folder is created; a line for a KVT_TRACE_FILE in a
// missing folder is dropped.
std::string SinkPath() {
  const char* file = std::getenv("KVT_TRACE_FILE");
  if (file != nullptr && *file != '\0') return file;
  const auto logs = kvt::path::Root() / "logs";
  kvt::path::EnsureDir(logs);
  return (logs / "tracekit.log").string();
}

void AppendQuoted(std::string& line, const char* text) {
  // Written without quotes, which tells a null pointer from a text that reads (null).
  if (text == nullptr) {
    line += "(null)";
    return;
  }
  line += '"';
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned, so that bytes from 0x80 up are caught by the range test and print as two digits; a
    // newline becomes \x0A.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      line += hex;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '"';
}

void AppendArgs(std::string& line, const char* kinds, va_list args) {
  if (kinds == nullptr) return;
  for (const char* k = kinds; *k != '\0'; ++k) {
    char number[16];
    switch (*k) {
      case 's':
        line += ' ';
        AppendQuoted(line, va_arg(args, const char*));
        break;
      // The secret is taken from the list though not used: otherwise the next letter would read it
      // as its own argument, and an s would print it.
      case '*':
        (void)va_arg(args, const char*);
        line += " ***";
        break;
      case 'd':
        std::snprintf(number, sizeof number, " %d", va_arg(args, int));
        line += number;
        break;
      case 'x':
        std::snprintf(number, sizeof number, " 0x%08X", va_arg(args, unsigned));
        line += number;
        break;
      // An unknown letter gives no type to step over, so the arguments after it cannot be read.
      default:
        return;
    }
  }
}

std::string Head(int module, const char* what, int number) {
  // Three numbers of up to 11 characters, a word of up to 5, three spaces and the terminator: 42
  // bytes at most.
  char head[64];
  std::snprintf(head, sizeof head, "%d %d %s %d", static_cast<int>(::getpid()), module, what, number);
  return head;
}

// One write per line with O_APPEND, so concurrent writers never interleave.
void WriteLine(std::string line) {
  line += '\n';
  const int fd = ::open(SinkPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;  // tracing never fails the traced function
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

TraceScope* Open(TraceScope* object, int* result, int module, int function, const char* kinds, va_list args) {
  if (object == nullptr) return nullptr;
  object->ssId = module;
  object->msgId = function;
  object->retValPtr = result;
  std::string line = Head(module, "open", function);
  // The result is read here as well as at the close, so the caller must set it before opening and
  // keep it alive until then.
  if (result != nullptr) line += " result=" + std::to_string(*result);
  AppendArgs(line, kinds, args);
  WriteLine(std::move(line));
  return object;
}

}  // namespace

extern "C" {

TraceScope* tkOpenScopeWithResult(TraceScope* object, int* result, int module, int function, const char* kinds,
                                  ...) {
  va_list args;
  va_start(args, kinds);
  TraceScope* opened = Open(object, result, module, function, kinds, args);
  va_end(args);
  return opened;
}

TraceScope* tkOpenScope(TraceScope* object, int module, int function, const char* kinds, ...) {
  va_list args;
  va_start(args, kinds);
  TraceScope* opened = Open(object, nullptr, module, function, kinds, args);
  va_end(args);
  return opened;
}

void tkCloseScope(TraceScope* object) {
  if (object == nullptr) return;
  std::string line = Head(object->ssId, "close", object->msgId);
  if (object->retValPtr != nullptr) {
    // A result of -1 is shown as result=-1 (0xFFFFFFFF).
    char result[48];
    std::snprintf(result, sizeof result, " result=%d (0x%08X)", *object->retValPtr,
                  static_cast<unsigned>(*object->retValPtr));
    line += result;
  }
  WriteLine(std::move(line));
}

void tkTraceEvent(int module, int event, const char* kinds, ...) {
  std::string line = Head(module, "event", event);
  va_list args;
  va_start(args, kinds);
  AppendArgs(line, kinds, args);
  va_end(args);
  WriteLine(std::move(line));
}

}  // extern "C"
