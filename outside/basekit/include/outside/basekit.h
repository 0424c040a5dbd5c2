#pragma once
// The utility library of the configuration plug-ins: records of the
// management configuration file (subsys.cfg), token lists, IPv4 addresses,
// external commands, registry helpers, service control, standard fields,
// error codes and the server's drives.
//
// Results are ints: above 0 is success, an error code (negative, see
// ZDR_ERR) is failure. Nothing throws. The registry is the machine's
// (platform/registry); every path is below HKEY_LOCAL_MACHINE.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"

// ---- Error codes --------------------------------------------------------

// 0xF8000000 | module << 16 | category << 8 | code. Each part is cut to its
// 8 bits, so a code never spills into the category. Bit 31 is set: every
// error is a negative int.
constexpr int ZDR_ERR(int module, int category, int code) {
  return static_cast<int>(0xF8000000u | (static_cast<std::uint32_t>(module) & 0xFFu) << 16 |
                          (static_cast<std::uint32_t>(category) & 0xFFu) << 8 |
                          (static_cast<std::uint32_t>(code) & 0xFFu));
}

// The category byte of an error code.
constexpr int ZDR_ERR_ERRCODE(unsigned error) { return static_cast<int>((error >> 8) & 0xFFu); }

inline constexpr int kZdrCategoryNotFound = 6;
inline constexpr int kZdrCategorySystem = 7;

// basekit's own errors carry module 1 and these codes.
inline constexpr int kBasekitModule = 1;
inline constexpr int kBasekitOpenKey = 1;
inline constexpr int kBasekitReadValue = 2;
inline constexpr int kBasekitWriteValue = 3;
inline constexpr int kBasekitDelete = 4;
inline constexpr int kBasekitEnumerate = 5;
inline constexpr int kBasekitFile = 6;
inline constexpr int kBasekitCommand = 7;
inline constexpr int kBasekitService = 8;
inline constexpr int kBasekitBadValue = 9;

// A system error (platform number) as an error code: "not found" (2 or 3)
// takes category 6, every other error category 7. The system error itself
// goes to the trace when basekitSetTrace switched tracing on.
int ZDR_ERR_MAP_SYSERROR(unsigned system_error, int module, int code);

// The plug-in that links this copy of basekit tells it whether to trace,
// and under which trace module id (0: no tracing).
void basekitSetTrace(int trace_module);

// ---- INI files ------------------------------------------------------------
// Profile semantics: section and key names compare without regard to case;
// a write replaces the key's line in place (or adds it at the end of its
// section, or adds the section at the end of the file) and keeps every other
// line byte for byte; it rewrites the file atomically (temporary file and
// rename) under an exclusive lock on "<file>.lock". Values are trimmed of
// blanks around them, and one pair of double quotes around a value is taken
// off. Lines starting with ';' are comments.

// 1 and the value; 1 and an empty text when the section or key is missing
// or the file does not exist.
int iniGetValue(const std::filesystem::path& file, const char* section, const char* key, std::string* out);
// A null text deletes the key. Creates the file when it does not exist.
int iniSetValue(const std::filesystem::path& file, const char* section, const char* key, const char* text);

// The pure parts of the above, over a file's text, for readers of data files
// and for fuzzing. IniFind: true when the key was found.
bool IniFind(std::string_view text, std::string_view section, std::string_view key, std::string* value);
std::string IniReplace(std::string_view text, std::string_view section, std::string_view key, const char* value);

// ---- subsys.cfg records -----------------------------------------------------

// "Root Dir" (a Windows path, mapped into $KVT_ROOT) under
// SOFTWARE\Quorel Networks\Orvane\MGMT, and "config/subsys.cfg" below it;
// $KVT_ROOT itself when the value is missing. 1, or an error when the path
// does not fit in `size`.
int getSubSysCfgFile(char* out, std::size_t size);

class SSInfo {
 public:
  // The management configuration file; isOK when it exists.
  SSInfo();
  // Another file of the same form.
  explicit SSInfo(const char* file);

  SSInfo(const SSInfo& other);
  SSInfo& operator=(const SSInfo& other);  // the whole object

  bool isOK() const;
  int getResult() const;
  const char* file() const { return path_; }

  // 1 and the text (empty when missing); an error when it does not fit in
  // `size` bytes with its NUL.
  int getValue(const char* record, const char* key, char* out, std::size_t size = 2048) const;
  // A null text deletes the key. 1, or an error.
  int setValue(const char* record, const char* key, const char* text);
  int getFields(const char* record, char* out, std::size_t size = 2048) const;
  int setFields(const char* record, const char* text);
  int getComponents(const char* record, char* out, std::size_t size = 2048) const;
  int setComponents(const char* record, const char* text);
  // Makes `new_record` a copy of every key of `template_record` (its own
  // keys before are dropped). An error when the template has no keys.
  int copySSInfo(const char* new_record, const char* template_record);

 private:
  int result_;
  char path_[2048];
};

// ---- Token lists --------------------------------------------------------------

// Splits a copy of a text at any of the separator characters. Empty items
// are kept ("a,,b" has three tokens); an empty or null text has none.
class TokenList {
 public:
  TokenList();  // no text, separator ","
  explicit TokenList(const char* buffer, const char* separators = ",");
  TokenList(const TokenList&) = default;
  TokenList& operator=(const TokenList&) = default;

  void setBuf(const char* buffer);
  const char* first();  // null when there is none
  const char* next();   // null at the end
  const char* operator[](int index) const;  // null out of range
  int getTokenCount() const;
  int getCurPosition() const;
  // A token equals the text, without regard to case.
  bool hasMatch(const char* text) const;

 private:
  void Split();
  std::string copy_;
  std::string separators_;
  std::vector<std::size_t> starts_;  // where each token begins in copy_
  int count_ = 0;
  int position_ = 0;
};

// ---- IPv4 addresses -----------------------------------------------------------

// An address as four bytes, first octet first. Text form: exactly four
// decimal parts of one to three digits, each at most 255 (leading zeros read
// as decimal). A mask is valid when its one-bits are contiguous from the top
// and it is not 0.0.0.0.
class IpAddress {
 public:
  IpAddress();  // 0.0.0.0, not valid
  explicit IpAddress(const char* dotted, bool is_mask = false);
  explicit IpAddress(std::uint32_t host_order, bool is_mask = false);

  bool isOk() const;
  operator const char*() const;
  // Compares the four bytes as bytes: 0 when equal, else below or above 0.
  int compare(const IpAddress& other) const;
  IpAddress subnetBase(const IpAddress& mask) const;
  IpAddress subnetTop(const IpAddress& mask) const;
  IpAddress& addrAdd(std::int64_t count);
  IpAddress& operator++();
  IpAddress& operator--();
  // The other address minus this one.
  std::int64_t addrDiff(const IpAddress& other) const;
  // For a mask: how many addresses it spans (2 to the number of zero bits).
  std::int64_t addrInSubnet() const;
  std::uint32_t getAddrAsHostDWord() const;
  void setAddrFromHostDWord(std::uint32_t host_order);

 private:
  void SetText();
  unsigned char address_[4];
  char text_[36];
  int valid_;
};

// ---- External commands --------------------------------------------------------

// A tool of the server, started with an argument array (never a shell). The
// command line is split at blanks; a part in double quotes may hold blanks.
// The program, its first part, is a plain name of [A-Za-z0-9_.-] looked up
// in the tool folder: $KVT_TOOL_DIR, else $KVT_ROOT/tools.
using CmdParser = int (*)(const char* line, void* context);

class ExternalCmd {
 public:
  explicit ExternalCmd(const char* cmd_line = nullptr, CmdParser parser = nullptr, void* context = nullptr);
  virtual ~ExternalCmd();
  ExternalCmd(const ExternalCmd&) = delete;
  ExternalCmd& operator=(const ExternalCmd&) = delete;

  void setCmdLine(const char* cmd_line);
  void setParser(CmdParser parser, void* context);
  // Runs the command and keeps its output (standard output and error) and
  // exit code. 1 when it ran to its end; an error when the line or program
  // name is refused, the program cannot be started, or it outlives the
  // time-out (then it is killed).
  int exec();
  int exitCode() const { return exit_code_; }
  // Hands each output line (without its line end) to the parser, in order,
  // until the parser answers non-zero; that answer is returned, else 1.
  // 1 with no parser.
  int parse(int flags);
  const std::string& output() const { return output_; }
  void setTimeoutMs(int ms) { timeout_ms_ = ms; }

 private:
  std::string cmd_line_;
  CmdParser parser_;
  void* context_;
  std::string output_;
  int exit_code_ = -1;
  int timeout_ms_ = 60000;
};

// ---- Registry -------------------------------------------------------------------

enum class RegRoot { LocalMachine };
using RegKey = kvt::registry::Key;

struct REG_VALINFO {
  std::uint32_t type = 0;
  std::uint32_t size = 0;  // bytes
};

// Errors are basekit's (module 1): a missing key or value has category 6.
int openRegKey(RegRoot root, const char* path, RegKey* key, bool create);

// A REG_SZ or REG_EXPAND_SZ text; an error when it (with its NUL) does not
// fit in `size`.
int getRegStrVal(RegRoot root, const char* path, const char* name, char* out, std::size_t size);
int getRegStrVal(const RegKey& key, const char* name, char* out, std::size_t size);
// A REG_DWORD.
int getRegIntVal(RegRoot root, const char* path, const char* name, int* out);
int getRegIntVal(const RegKey& key, const char* name, int* out);
int getRegDWordVal(RegRoot root, const char* path, const char* name, std::uint32_t* out);
int getRegDWordVal(const RegKey& key, const char* name, std::uint32_t* out);
// The bytes of a value of any type; *size is the room on entry and the
// value's size afterwards (also when it does not fit, which is an error).
int getRegBinVal(RegRoot root, const char* path, const char* name, void* out, std::size_t* size);
int getRegBinVal(const RegKey& key, const char* name, void* out, std::size_t* size);
int getRegValInfo(RegRoot root, const char* path, const char* name, REG_VALINFO* info);
int getRegValInfo(const RegKey& key, const char* name, REG_VALINFO* info);

// The setters create the key when it is missing (by path).
int setRegStrVal(RegRoot root, const char* path, const char* name, const char* text);
int setRegStrVal(const RegKey& key, const char* name, const char* text);
int setRegIntVal(RegRoot root, const char* path, const char* name, int value);
int setRegIntVal(const RegKey& key, const char* name, int value);
int setRegDWordVal(RegRoot root, const char* path, const char* name, std::uint32_t value);
int setRegDWordVal(const RegKey& key, const char* name, std::uint32_t value);
int setRegBinVal(RegRoot root, const char* path, const char* name, const void* data, std::size_t size,
                 std::uint32_t type = kvt::registry::kBinary);
int setRegBinVal(const RegKey& key, const char* name, const void* data, std::size_t size,
                 std::uint32_t type = kvt::registry::kBinary);

// Deletes a key with everything below it.
int delRegKey(RegRoot root, const char* path);
int delRegVal(RegRoot root, const char* path, const char* name);

// Calls `callback` with each subkey's name in enumeration order until it
// answers non-zero. 1 when the walk ran.
using SubKeyCallback = int (*)(const char* name, void* context);
int firstSubKey(const RegKey& key, SubKeyCallback callback, void* context);

// ---- Hexadecimal texts ------------------------------------------------------------

// Two upper-case hex digits per byte. The number of characters written, or
// an error when `out` has no room for them and a NUL.
int bin2Str(const void* data, std::size_t size, char* out, std::size_t out_size);
// Hex digits (either case) back to bytes: the number of bytes, or an error
// for an odd count, a character that is not a hex digit, or no room.
int str2Bin(const char* text, void* out, std::size_t out_size);

// ---- Services ---------------------------------------------------------------------
// State words: "Enabled", "Disabled", and "Paused" and "Continue" for the
// pause and resume of a running service. A set records the wanted state
// (under SOFTWARE\Quorel Networks\Orvane\MGMT\Services\<service>); the
// apply makes it so. `group` names the management record that asks.

// The recorded wanted state when there is one, else the service's state:
// "Enabled" when it runs, "Paused" when it is paused, else "Disabled".
int getServiceStatus(const char* group, const char* service, char* out);
// Records "Enabled" or "Disabled"; another word is refused (category 5).
int setServiceStatus(const char* group, const char* service, const char* state);
// Pauses ("Paused") or resumes ("Continue") the service at once.
int setServiceStatusEx(const char* group, const char* service, const char* state);
// Applies `state` when it is "Enabled" or "Disabled", else the recorded
// wanted state; 1 when there is nothing to do. The record is cleared.
int applyServiceStatus(const char* group, const char* service, const char* state);
// Sends a service's own control code (128 to 255).
int zdrControlService(const char* service, int control_code);

// How services are controlled: systemd (systemctl with an argument array)
// unless $KVT_SERVICE_CONTROL is "fake", which keeps each service's state in
// $KVT_ROOT/run/services/<service> and logs every call, one a line, to
// $KVT_ROOT/run/services.log, for tests.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // 0, or a platform error. `state` gets "Enabled", "Paused" or "Disabled".
  virtual unsigned Query(const std::string& service, std::string* state) = 0;
  virtual unsigned Enable(const std::string& service) = 0;   // enable and start
  virtual unsigned Disable(const std::string& service) = 0;  // stop and disable
  virtual unsigned Pause(const std::string& service) = 0;
  virtual unsigned Resume(const std::string& service) = 0;
  virtual unsigned Control(const std::string& service, int code) = 0;
};
ServiceControl& serviceControl();

// ---- Standard fields and row functions ---------------------------------------------

// Gets of the standard fields "Fields" and "Components", which every record
// has: 1 with the list in `out`; 0 for any other field (and when the list
// cannot be read).
int handleStdFlds(const char* record, const char* field, char* out);
// The record's "Descr" and "Version" keys; the version falls back to this
// build's version. 1.
int getDescr(const char* record, char* out);
int getVersion(const char* record, char* out);
int dummyGetProc(const char* record, char* buffer);     // 1, buffer untouched
int dummySetProc(const char* record, char* buffer);     // 1
int dummyVerifyProc(const char* record, char* buffer);  // 1

// Letters and digits only (flag 1 also admits blanks). An empty text passes.
bool isAlphaNumeric(const char* text, int flag);

// ---- Drives and folders -----------------------------------------------------------
// Windows forms ("C:", "D:\QR\Current"), as the management values under
// SOFTWARE\Quorel Networks\Orvane\MGMT name them, with defaults. Each writes
// at most 259 characters and a NUL.
int GetSystemDrive(char* out);
int GetDataDrive(char* out);
int GetDocsDrive(char* out);
int GetQRDrive(char* out);
int GetQRCurrent(char* out);
// %QRLogs% when set, else the QR drive's "\Logs".
int GetQRVKLogPath(char* out);

// ---- Small classes ---------------------------------------------------------------

class FlaggedObject {
 public:
  FlaggedObject();
  FlaggedObject(const FlaggedObject& other) = default;
  FlaggedObject& operator=(const FlaggedObject& other);
  int getFlags() const;
  bool isAllFlagSet(int mask) const;
  int isAnyFlagSet(int mask) const;
  void setFlag(int mask);
  void resetFlag(int mask);

 private:
  int flags_;
};

// A counted array header: seven 32-bit members, the third its capacity and
// the fourth its number of entries. Copies take the members as they are.
class GenericArray {
 public:
  explicit GenericArray(std::int32_t capacity = 0);
  GenericArray(const GenericArray& other);
  GenericArray& operator=(const GenericArray& other);
  virtual ~GenericArray();
  std::int32_t entries() const;

 protected:
  std::int32_t capacity() const;
  void setEntries(std::int32_t entries);
  std::int32_t members_[7];
};

// A view of a caller-owned text that the operators change in place; the
// caller's buffer must have room for what is appended.
class StrLite {
 public:
  explicit StrLite(char* text);
  ~StrLite();
  StrLite(const StrLite& other) = default;
  bool operator==(const StrLite& other) const;
  bool operator==(const char* text) const;
  StrLite& operator+=(const StrLite& other);
  StrLite& operator+=(const char* text);
  StrLite& operator=(const StrLite& other);
  StrLite& operator=(char* text);
  operator char*() const;
  std::size_t len() const;
  void upper();
  void lower();
  char* strchr(int c) const;
  char* strrchr(int c) const;

 private:
  char* text_;
};

// The texts of the default token separator and of the fields key.
extern const char kBasekitComma[];
extern const char kBasekitFields[];
