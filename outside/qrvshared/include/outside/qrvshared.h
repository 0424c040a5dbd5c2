#pragma once
// The shared platform library of the KVT programs: diagnostic log modules
// (one line per entry in a log file, or the system log), registry reads by
// component, key and value, the program's file name, circular buffers of
// whole records, and named shared memory.
//
// Every call returns the system's result code (0 success) and never throws.
// Handles are process-wide numbers, never 0, and never the same for two
// objects of any kind while both exist.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/errors.h"

using QrvHandle = std::uint32_t;

// ---- Diagnostic log modules -------------------------------------------

// Entry targets (the `flags` of QrvDiagAddLogEntry); other bits are ignored.
inline constexpr std::uint32_t kQrvLogToEventLog = 0x1;  // the system log (syslog)
inline constexpr std::uint32_t kQrvLogToFile = 0x2;      // the module's log file

// "No sequence number / no event id" in the entry's number slot.
inline constexpr std::uint32_t kQrvNoEventId = 0xFFFFFFFF;

// Registers a module with the logging service. `log_file` is a plain name,
// which is placed in kvt::qrvshared::LogFolder(), or a Windows or absolute
// path (123 when empty). Modules and processes may share one file; entries
// never mix within a line. The other names may be empty but not null.
kvt::err::Code QrvDiagRegisterModule(const char* program_file_name, const char* module_name,
                                     const char* component_name, const char* log_file, QrvHandle* handle);

// Writes one entry: `severity` (1 error or fatal ... 4 information, as the
// caller counts them) and `event_id` (a sequence number or an event id;
// kQrvNoEventId for none) go with the text. A file entry is one line: the
// text's own line end is dropped and every other control character is
// written escaped, so no text can make a line of its own. The text is never
// used as a format.
kvt::err::Code QrvDiagAddLogEntry(QrvHandle handle, std::uint32_t flags, std::uint32_t severity,
                                  std::uint32_t event_id, const char* text);

kvt::err::Code QrvDiagDeregisterModule(QrvHandle handle);

// ---- Registry reads and the program's name ------------------------------

// A component's values live under HKEY_LOCAL_MACHINE\SOFTWARE\Quorel Networks
// \<component>\<key> (an empty component or key is left out of the path).
// The variable holds the default on entry; afterwards it holds the stored
// REG_DWORD, or still the default when there is none: 2 when it is missing,
// 1630 when it has another type or size.
kvt::err::Code QrvRegReadDword(const char* component, const char* key, const char* value_name,
                               std::uint32_t* value);

// The buffer holds the default text on entry; afterwards the stored text
// (REG_SZ or REG_EXPAND_SZ, unexpanded), zero-terminated within `length`, or
// still the default when there is none or it does not fit (234).
kvt::err::Code QrvRegReadString(const char* component, const char* key, const char* value_name, char* buffer,
                                std::uint32_t length);

// The running program's file name without its folder ("vorx"). `module`
// must be null (the program itself). 122 when it does not fit.
kvt::err::Code QrvGetProgramFileName(const void* module, char* buffer, std::uint32_t length);

// ---- Circular buffers of whole records ----------------------------------

inline constexpr kvt::err::Code kQrvCircBufferEmpty = 0x300035;
inline constexpr kvt::err::Code kQrvCircBufferFull = 0x300036;  // no room for this record now

// A buffer that holds `size` bytes of records (record lengths are kept
// apart, so `size` bytes of records always fit).
kvt::err::Code QrvCircBufferCreate(std::uint32_t size, QrvHandle* handle);
// Appends one record; 87 when it is empty or longer than the whole buffer.
kvt::err::Code QrvCircBufferAdd(QrvHandle handle, const void* record, std::uint32_t length);
// Copies the oldest record; `length` is the buffer's size on entry and the
// record's length afterwards. `remove` takes it out of the buffer. A record
// longer than the buffer stays where it is and gives 234 with its length.
kvt::err::Code QrvCircBufferRead(QrvHandle handle, void* buffer, std::uint32_t* length, bool remove);
kvt::err::Code QrvCircBufferDestroy(QrvHandle handle);

// ---- Named shared memory -------------------------------------------------

// Opens the named section, creating it zero-filled when no living process
// holds it, and maps all of it. The name is private to this KVT_ROOT.
// 87 when a living section is smaller than `size`.
kvt::err::Code QrvSharedMemOpen(const char* name, std::uint32_t size, QrvHandle* handle, void** view);
// Unmaps the view; the last holder's close removes the section.
kvt::err::Code QrvSharedMemClose(QrvHandle handle, void* view);

namespace kvt::qrvshared {

// The platform's log folder as configured: $QRLogs, else the registry's
// SOFTWARE\Quorel Networks value LogsDir (REG_SZ, or REG_EXPAND_SZ with its
// %NAME% references expanded), mapped to this machine; nothing when neither
// is set.
std::optional<std::filesystem::path> ConfiguredLogRoot();

// Where plain log file names go: the platform's logs live in the "Qrv"
// folder of ConfiguredLogRoot(), or of $KVT_ROOT/logs when no folder is
// configured or the configured one lies outside the root.
std::filesystem::path LogFolder();

}  // namespace kvt::qrvshared
