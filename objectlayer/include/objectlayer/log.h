#pragma once
// The object layer's handle on one diagnostic log module of the logging
// service: registration with the program, module, component and file names,
// entries with severity and sequence number.

#include <atomic>
#include <cstdint>
#include <string>

#include "objectlayer/lock.h"

namespace QOL {

class Log : private NonCopyable {
 public:
  // Private logs stand alone. The process has at most one public log; a
  // shared log registered after it writes under the public log's component
  // and into its file.
  enum Type : std::int32_t { Private = 0, Public = 1, Shared = 2 };

  // Entry flags (the logging service's targets). Bit 0 also says that the
  // caller gives the entry's number itself.
  static constexpr std::uint32_t kToEventLog = 0x1;
  static constexpr std::uint32_t kToFile = 0x2;
  static constexpr std::uint32_t kNoSequenceNumber = 0xFFFFFFFF;

  Log(Type type, bool numbered);
  ~Log();

  // Registers the module and returns the service's result. A second public
  // log throws the assertion "( m_type != Public ) || ( !publicRegistered )"
  // (file Log, line 118). A log registered already is deregistered first.
  std::int32_t Register(const std::string& program_file_name, const std::string& module_name,
                        const std::string& component_name, const std::string& file_name);
  // Writes one entry. Unless bit 0 of flags is set, the sequence number is
  // replaced: by the next one of the process for a numbered log, by
  // 0xFFFFFFFF for any other. Fails (6) while the log is not registered.
  std::int32_t AddEntry(std::uint32_t flags, std::uint32_t severity, std::uint32_t sequence_number,
                        const std::string& text);
  std::int32_t Deregister();

  const std::string& File() const { return file_; }
  bool Registered() const { return handle_.load(std::memory_order_acquire) != 0; }

  // The process's next entry number: 1001, 1002, ..., 9999, 1000, 1001, ...
  static std::uint32_t NextSequenceNumber();

 private:
  std::string file_;
  std::atomic<std::uint32_t> handle_{0};
  Type type_;
  bool numbered_;
  bool set_public_ = false;
};

// The running program's file name in upper case ("VORX"); false when the
// logging service cannot tell it.
bool UpperCaseProgramFileName(std::string* out);

}  // namespace QOL
