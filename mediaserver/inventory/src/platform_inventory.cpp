// The platform inventory: texts about the mainboard, processor, disk, cards,
// boot time and default gateway, and the adapter, modem and disk notices.
// The hardware is read from proc/ and sys/ below the system root, the
// release and board values from the platform services' registry key.

#include "mediaserver/inventory/platform_inventory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/text.h"
#include "mediaserver/server/pipe_server.h"
#include "platform/bytes.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/registry.h"

extern char** environ;

namespace kvt::zbm {
namespace {

constexpr const char* kUnknown = "Unknown";
constexpr std::size_t kBlockMax = 256;
constexpr std::size_t kReleaseKept = 23;
constexpr std::size_t kGatewayTextMax = 15;
constexpr std::size_t kNicDescriptionMax = 55;
constexpr std::size_t kIdentifierMax = 40;

// Not recursive: code that holds it must not call Root() or a text function that does, or it would
// block on itself.
std::mutex g_mutex;  // guards the state below
std::filesystem::path g_root = "/";
struct InventoryState {
  bool release_read = false;
  std::string release;
  bool block_built = false;
  // Empty means not built yet. Once filled, the texts stay for the run, including "Unknown" for a
  // part that failed.
  std::vector<std::string> fixed;  // the five texts before the gateway
  bool gateway_sent = false;
  std::string gateway;  // the last one sent
};
InventoryState g_state;

std::filesystem::path Root() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_root;
}

// The common way out for errors: empties the buffer, if there is one with room for the NUL, and
// hands the code back as an int.
int Fail(char* buffer, std::size_t size, err::Code rc) {
  if (buffer != nullptr && size != 0) buffer[0] = '\0';
  return static_cast<int>(rc);
}

// A small system file, its first line without the line end.
std::optional<std::string> FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // An unreadable or empty file gives no value, while a file whose first line is blank gives an
  // empty string; callers have to expect both.
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Runs of blanks become one.
std::string OneBlank(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return Trim(out);
}

// Reads the number at the start of the text after leading blanks and ignores what follows it, so
// "12 kB" gives 12. It fails when there is no digit or the value does not fit, and then leaves
// *out as it was, which lets callers preset a default. Base 16 does not accept a "0x" prefix.
template <typename T>
bool Number(std::string_view text, T* out, int base = 10) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc{} && end != text.data();
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Longer results are cut to 255 characters, so this suits short pieces and not text of unknown
  // length.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Sends one line of device text, with its closing NUL, as a platform device notice. A text that
// cannot be encoded is dropped without telling the caller, so the senders below go on with the
// next device.
void SendDevice(ClientRecord* client, const std::string& text) {
  std::vector<std::uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  std::vector<std::uint8_t> notice;
  if (zbmwire::EncodeNotice(zbmwire::notice::kPlatformDevice, payload, &notice) == 0)
    ClientSendMessage(client, notice);
}

// ---- Board models ------------------------------------------------------------------------

// Known firmware version prefixes of the server boards, each naming a model;
// the one model whose name the registry gives is shown with its product
// version.
struct BoardModel {
  const char* firmware_prefix;
  const char* model;
  bool with_product_version;
};
constexpr BoardModel kBoardModels[] = {
    {"KVTB2-", "KVT-2000", false},
    {"KVTB3-", "KVT-3000", false},
    {"KVTB4-", "KVT-4000", true},
};

}  // namespace

void InventorySetSystemRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = root;
}

// The system root is not part of the state and stays as set. The next calls read everything again
// and the next gateway check sends its notice even if the address is the same.
void InventoryReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state = {};
}

// ---- Release -----------------------------------------------------------------------------

namespace {

void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` cannot loop
  // forever.
  for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

err::Code ReadRelease(std::string* out) {
  registry::Key key;
  if (err::Code rc = registry::OpenKey(kPlatformServicesKey, &key); rc != 0) return rc;
  std::string text;
  err::Code version_rc = 0;
  // The order here is the order in the text. A value that cannot be read is left out, and just the
  // result for "Version" decides the return code.
  for (const char* name : {"Rls ID", "Release", "Version"}) {
    std::string value;
    const err::Code rc = key.ReadString(name, &value);
    if (rc == 0) text += SafeText(value, 128) + " ";
    if (std::string_view(name) == "Version") version_rc = rc;
  }
  text = text.substr(0, 128);
  // Shortening comes before the final cut, so that more of the text fits into 23 characters:
  // "Feature Pack 2" becomes "FP2" and "Maintenance Release 3" becomes "MR 3".
  ReplaceAll(&text, "Feature Pack ", "FP");
  ReplaceAll(&text, "Maintenance Release", "MR");
  *out = text.substr(0, kReleaseKept);
  return version_rc;
}

}  // namespace

int ReleaseText(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return err::kInvalidParameter;
  // Held across the registry read, so callers arriving during the first read wait for its result
  // instead of reading a second time.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_state.release_read) {
    FillBuffer(buffer, size, g_state.release);
    return 0;
  }
  // Set before the read, so a failed read is not repeated: the caller that made it gets the error,
  // and later callers get what was kept.
  g_state.release_read = true;
  const err::Code rc = ReadRelease(&g_state.release);
  FillBuffer(buffer, size, g_state.release);
  return static_cast<int>(rc);
}

// ---- Mainboard ------------------------------------------------------------------------------

int MainboardText(char* buffer, std::size_t size) {
  // Takes the board name from the registry if it has at least two characters. Otherwise it derives
  // a name from the firmware version: first by the known prefixes, then from the word after
  // "Version ", so that "Version 1.07 Build 3" gives "MB BIOS 1.07".
  registry::Key key;
  std::string board;
  if (registry::OpenKey(kPlatformServicesKey, &key) == 0 && key.ReadString("Motherboard", &board) == 0 &&
      board.size() > 1) {
    board = SafeText(board, 64);
    for (const BoardModel& m : kBoardModels) {
      std::string version;
      if (m.with_product_version && board == m.model && key.ReadString("Product Version", &version) == 0)
        board += " " + SafeText(version, 64);
    }
    return FillBuffer(buffer, size, board);
  }
  // The board's firmware names the model.
  const std::optional<std::string> firmware = FirstLine(Root() / "sys/class/dmi/id/bios_version");
  if (!firmware) return Fail(buffer, size, err::kFileNotFound);
  for (const BoardModel& m : kBoardModels) {
    if (firmware->rfind(m.firmware_prefix, 0) == 0) return FillBuffer(buffer, size, m.model);
  }
  constexpr std::string_view kVersionWord = "Version ";
  if (firmware->rfind(kVersionWord, 0) == 0) {
    std::string word = firmware->substr(kVersionWord.size());
    // Without a further blank, find returns npos and substr keeps the whole rest.
    word = word.substr(0, word.find(' '));
    return FillBuffer(buffer, size, "MB BIOS " + SafeText(word, 32));
  }
  return Fail(buffer, size, err::kInvalidData);
}

// ---- Processor --------------------------------------------------------------------------------

namespace {

// The number after `word` in the identifier; -1 when there is none.
int NumberAfter(std::string_view text, std::string_view word) {
  const std::size_t at = text.find(word);
  int value = -1;
  // Number leaves -1 in place on failure, but the explicit return also covers a missing word.
  // IntelName sends -1 to its default cases.
  if (at == std::string_view::npos || !Number(text.substr(at + word.size()), &value)) return -1;
  return value;
}

const char* IntelName(int family, int model) {
  switch (family) {
    case 4:
      return "Intel 486";
    case 5:
      return "Pentium";
    case 6:
      if (model == 0 || model == 1) return "Pentium Pro";
      if (model >= 3 && model <= 5) return "Pentium II";
      if (model == 6) return "Celeron";
      if (model == 7 || model == 8 || model == 10 || model == 11) return "Pentium III";
      return "Intel ";
    case 7:
      return "Itanium";
    case 15:
      return "Pentium 4";
    default:
      return "Intel ";
  }
}

}  // namespace

// Builds "name speed" from the vendor string; an unknown vendor is shown by its identifier. For
// example GenuineIntel with "x86 Family 6 Model 8 Stepping 3" and 866 MHz gives "Pentium III 866
// MHz".
std::string CpuNameText(std::string_view vendor, std::string_view identifier, std::uint32_t mhz) {
  std::string name;
  if (vendor == "GenuineIntel") {
    name = IntelName(NumberAfter(identifier, "Family "), NumberAfter(identifier, "Model "));
  } else if (vendor == "AuthenticAMD") {
    name = "AMD";
  } else if (vendor == "CyrixInstead") {
    name = "Cyrix";
  } else if (vendor == "CentaurHauls") {
    name = "Centaur";
  } else {
    name = std::string(identifier);
  }
  constexpr std::uint32_t kGhz = 1000;
  if (mhz < kGhz) return name + Format(" %u MHz", mhz);
  // 2394 MHz gives 24 tenths, shown as "2.4 GHz"; 1995 gives 20, shown as "2.0 GHz". Working in
  // whole tenths carries the rounding over into the GHz digit.
  const std::uint32_t tenths = (mhz + 50) / 100;  // to the nearest tenth
  return name + Format(" %u.%u GHz", tenths / 10, tenths % 10);
}

// Collects the fields of the first processor block and joins them into the identifier form that
// CpuNameText searches for "Family " and "Model ". The vendor and a readable clock rate are
// required; the other fields may be empty.
int CpuText(char* buffer, std::size_t size) {
  std::ifstream in(Root() / "proc/cpuinfo");
  if (!in) return Fail(buffer, size, err::kFileNotFound);
  std::string vendor, family, model, stepping;
  double mhz = -1;
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) break;  // the first processor only
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(std::string_view(line).substr(0, colon));
    const std::string value = Trim(std::string_view(line).substr(colon + 1));
    if (key == "vendor_id") vendor = SafeText(value, 16);
    if (key == "cpu family") family = SafeText(value, 8);
    // The key is compared whole, so the "model name" line does not overwrite the model number.
    if (key == "model") model = SafeText(value, 8);
    if (key == "stepping") stepping = SafeText(value, 8);
    if (key == "cpu MHz") {
      char* end = nullptr;
      mhz = std::strtod(value.c_str(), &end);
      // strtod returns 0 for text without a number, so the end pointer is what tells a bad value
      // from a real one.
      if (end == value.c_str()) mhz = -1;
    }
  }
  if (vendor.empty() || mhz < 0) return Fail(buffer, size, err::kInvalidData);
  const std::string identifier =
      std::string("x86 Family ") + family + " Model " + model + " Stepping " + stepping;
  return FillBuffer(buffer, size, CpuNameText(vendor, identifier.substr(0, 64), static_cast<std::uint32_t>(mhz + 0.5)));
}

// ---- Disk ---------------------------------------------------------------------------------------

std::string SizeText(std::uint64_t bytes) {
  // Counts in units of 1024 and cuts instead of rounding. Up to and including 1024 the size stays
  // in MB, so 1 GiB reads "1024 MB", while 1536 MiB reads "1.50 GB".
  const std::uint64_t mib = bytes / (1024 * 1024);
  if (mib <= 1024) return Format("%llu MB", static_cast<unsigned long long>(mib));
  return Format("%llu.%02llu GB", static_cast<unsigned long long>(mib / 1024),
                static_cast<unsigned long long>((mib % 1024) * 100 / 1024));
}

int DiskSizeText(char* buffer, std::size_t size) {
  // The first physical disk: the first block device, in name order, that
  // sits on a device of its own (not a loop, RAM or mapped device).
  std::error_code ec;
  std::vector<std::string> disks;
  // With the error code overload a missing folder gives an empty loop, and the function ends in
  // kFileNotFound instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(Root() / "sys/block", ec)) {
    if (std::filesystem::exists(entry.path() / "device", ec)) disks.push_back(entry.path().filename().string());
  }
  std::sort(disks.begin(), disks.end());
  for (const std::string& disk : disks) {
    std::uint64_t sectors = 0;
    const std::optional<std::string> text = FirstLine(Root() / "sys/block" / disk / "size");
    // A drive without a medium reports size 0; the search then moves on to the next disk in name
    // order.
    if (!text || !Number(*text, &sectors) || sectors == 0) continue;
    constexpr std::uint64_t kSectorBytes = 512;  // the unit of the size file whatever the disk's sectors
    // For example 4,194,304 sectors are 2 GiB, shown as "2.00 GB".
    return FillBuffer(buffer, size, SizeText(sectors * kSectorBytes));
  }
  return Fail(buffer, size, err::kFileNotFound);
}

// ---- Cards ----------------------------------------------------------------------------------------

std::filesystem::path SlotSurveyProgram() {
  const std::string folder = path::GetEnv("QRCurrent").value_or("C:\\Program Files\\Quorel Networks");
  return path::FromWindows(folder + "\\Velmora\\SlotSurvey");
}

std::filesystem::path SlotSurveyProfile() { return path::RunDir() / "Profile.txt"; }

// Starts the tool with its standard streams on /dev/null and polls for its end every 5 ms. It
// returns 0 once the process is gone, whatever its exit status, the spawn error if it did not
// start, or kTimeout after a second. The tool is not killed on a timeout and may still write its
// profile later.
int SlotSurveyRun(clock::Clock& clock) {
  constexpr std::uint64_t kWaitMs = 1000;
  constexpr std::uint64_t kPollMs = 5;
  const std::string program = SlotSurveyProgram().string();
  // The folder must exist before the spawn, since the child changes into it and the start fails if
  // it cannot.
  path::EnsureDir(path::RunDir());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The profile goes into the tool's working folder, the run folder.
  const std::string folder = path::RunDir().string();
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  char arg0[] = "SlotSurvey";
  char arg1[] = "Profile.txt";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return static_cast<int>(err::FromErrno(spawned));
  const std::uint64_t started = clock.NowMs();
  while (clock.NowMs() - started < kWaitMs) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An error other than an interrupted call means there is no such child left to wait for, so
    // this too counts as finished.
    if (done == pid || (done < 0 && errno != EINTR)) return 0;
    clock.SleepMs(kPollMs);
  }
  // Left running past its time: someone still has to reap it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return err::kTimeout;
}

std::string CardsText(std::string_view profile) {
  constexpr int kSlots = 5;
  // One element more than there are slots, so the slot number is the index; element 0 is not used.
  // Slots the profile does not mention keep id 0 and count as empty.
  std::array<std::uint32_t, kSlots + 1> ids{};  // by slot number 1 to 5
  std::vector<std::string> lines;
  std::istringstream in{std::string(profile)};
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  for (std::size_t i = 0, pairs = 0; pairs < kSlots && i < lines.size(); i += 2, ++pairs) {
    int slot = 0;
    std::uint32_t id = 0;
    // A bad slot number, a missing id line or an unreadable id ends the reading, since the pairing
    // of the later lines is no longer certain. The slots read so far are kept.
    if (!Number(lines[i], &slot) || slot < 1 || slot > kSlots) break;
    if (i + 1 >= lines.size()) break;
    std::string_view id_text = lines[i + 1];
    // Number does not take the prefix in base 16: it would read the "0" and stop at the "x",
    // turning every prefixed id into 0.
    if (id_text.rfind("0x", 0) == 0 || id_text.rfind("0X", 0) == 0) id_text.remove_prefix(2);
    if (!Number(id_text, &id, 16)) break;
    ids[static_cast<std::size_t>(slot)] = id;
  }
  std::string text;
  for (int slot = 1; slot <= kSlots; ++slot) {
    const std::uint32_t id = ids[static_cast<std::size_t>(slot)];
    std::string word;
    switch (id) {
      case 0:
        word = slot == kSlots ? "" : "-";
        break;
      case 0x0002:
      case 0x2459:
      case 0x245D:
        word = "NIC";
        break;
      case 0x0442:
      case 0x1033:
      case 0x1036:
        word = "Modem";
        break;
      case 0x1801:
        word = "ZVQ";
        break;
      case 0x5600:
        word = "WAN";
        break;
      default:
        // An id without a name is shown as upper-case hexadecimal without leading zeros, so 0x0ABC
        // reads "ABC".
        word = Format("%X", id);
        break;
    }
    if (!word.empty()) text += word + " ";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// Waits up to a second for the tool, so the call can be slow; PlatformInfoText keeps the result.
// The profile file, not the return value of the run, decides whether there is a text.
int PciCardsText(char* buffer, std::size_t size) {
  SlotSurveyRun();
  std::ifstream in(SlotSurveyProfile());
  if (!in) return Fail(buffer, size, err::kFileNotFound);
  std::ostringstream profile;
  profile << in.rdbuf();
  const std::string text = CardsText(profile.str().substr(0, 4096));
  if (text.empty()) return Fail(buffer, size, err::kInvalidData);
  return FillBuffer(buffer, size, text);
}

// ---- Boot time ------------------------------------------------------------------------------------

int BootTimeText(char* buffer, std::size_t size) {
  std::ifstream in(Root() / "proc/stat");
  if (!in) return Fail(buffer, size, err::kFileNotFound);
  std::string line;
  long long boot = -1;
  while (std::getline(in, line)) {
    // The blank in the prefix keeps longer names out. An unreadable value sets -1, which the check
    // after the loop turns into an error.
    if (line.rfind("btime ", 0) == 0 && !Number(std::string_view(line).substr(6), &boot)) boot = -1;
  }
  if (boot < 0) return Fail(buffer, size, err::kInvalidData);
  const auto when = static_cast<std::time_t>(boot);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return Fail(buffer, size, err::kInvalidData);
  // Twelve-hour clock: hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM. The time is in
  // the machine's local zone.
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return FillBuffer(buffer, size,
              Format("%d/%d/%02d %d:%02d %s", local.tm_mon + 1, local.tm_mday, local.tm_year % 100, hour,
                     local.tm_min, local.tm_hour < 12 ? "AM" : "PM"));
}

// ---- Default gateway -----------------------------------------------------------------------------

int IpAddressWatch(char* buffer, std::size_t size) {
  net::Route route;
  const std::string text = net::DefaultGateway(&route, Root()) == 0 ? net::FormatIpv4(route.gateway) : "None";
  bool send = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Comparing and storing under one lock means that of two callers seeing the same change just
    // one sends the notice. The first call after a reset sends whatever the address is, "None"
    // included.
    if (!g_state.gateway_sent || g_state.gateway != text) {
      g_state.gateway_sent = true;
      g_state.gateway = text;
      send = true;
    }
  }
  // Sent after the lock is released, so a slow client does not block the other inventory calls.
  if (send) {
    std::vector<std::uint8_t> payload(text.begin(), text.begin() + std::min(text.size(), kGatewayTextMax));
    payload.push_back(0);
    std::vector<std::uint8_t> notice;
    if (zbmwire::EncodeNotice(zbmwire::notice::kDefaultGatewayChanged, payload, &notice) == 0)
      SendToSet(g_platform_watchers.load(), notice);
  }
  return FillBuffer(buffer, size, text);
}

// ---- The block ------------------------------------------------------------------------------------

int PlatformInfoText(char* buffer, std::uint16_t* size) {
  if (buffer == nullptr || size == nullptr || *size == 0) return err::kInvalidParameter;
  std::vector<std::string> fixed;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fixed = g_state.fixed;
  }
  // The text functions take g_mutex themselves through Root(), so it cannot be held while they
  // run. Two first callers may therefore both build the texts; the later one's result is kept.
  if (fixed.empty()) {
    using TextFn = int (*)(char*, std::size_t);
    // This order is the order of the texts in the block, with the gateway added behind them.
    for (TextFn fn : {MainboardText, CpuText, DiskSizeText, PciCardsText, BootTimeText}) {
      char text[kBlockMax];
      fixed.emplace_back(fn(text, sizeof text) == 0 && text[0] != '\0' ? text : kUnknown);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.fixed = fixed;
  }
  char gateway[kGatewayTextMax + 1];
  // Appended to the local copy alone, so the kept list stays at five texts and the gateway is
  // looked up anew on each call.
  fixed.emplace_back(IpAddressWatch(gateway, sizeof gateway) == 0 ? gateway : kUnknown);
  std::string block;
  for (const std::string& text : fixed) block.append(text).push_back('\0');
  // An empty text marks the end of the list. This holds because a part that comes back empty was
  // replaced by "Unknown" above.
  block.push_back('\0');
  // At most the block's room; the last byte stays a NUL.
  const std::size_t room = std::min<std::size_t>(*size, kBlockMax);
  if (block.size() > room) {
    block.resize(room);
    block.back() = '\0';
  }
  std::copy(block.begin(), block.end(), buffer);
  *size = static_cast<std::uint16_t>(block.size());
  return 0;
}

// ---- Adapters, modems, disks ----------------------------------------------------------------------

int NicInfoSend(ClientRecord* client) {
  // Sends name, first IPv4 address with its mask, and hardware address for each Ethernet
  // interface. These come from the running system's interface tables, not from the folder set as
  // the system root.
  if (client == nullptr) return err::kInvalidParameter;
  std::vector<net::InterfaceRow> interfaces;
  if (err::Code rc = net::InterfaceTable(&interfaces); rc != 0) return static_cast<int>(rc);
  std::vector<net::AddressRow> addresses;
  // The result is not checked: without addresses the adapters are still reported, just without the
  // IP and Mask lines.
  net::AddressTable(&addresses);
  for (const net::InterfaceRow& nic : interfaces) {
    if (!nic.ethernet) continue;
    std::string text = "NIC: " + SafeText(nic.name, kNicDescriptionMax);
    for (const net::AddressRow& row : addresses) {
      if (row.index != nic.index) continue;
      text += "\r\n\tIP\t" + net::FormatIpv4(row.address) + "\r\n\tMask\t" + net::FormatIpv4(row.mask);
      break;
    }
    text += "\r\n\tMAC\t";
    bytes::AppendHex(&text, nic.hardware_address, bytes::Case::kUpper, "-");
    SendDevice(client, text);
  }
  return 0;
}

int ModemInfoSend(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  // Modems are the serial devices of the modem class (CDC-ACM).
  constexpr std::size_t kMaxModems = 1000;
  std::error_code ec;
  std::vector<std::filesystem::path> ttys;
  for (const auto& entry : std::filesystem::directory_iterator(Root() / "sys/class/tty", ec)) {
    if (entry.path().filename().string().rfind("ttyACM", 0) == 0) ttys.push_back(entry.path());
  }
  if (ttys.empty()) return err::kDeviceNotConnected;
  // Directory order is arbitrary; sorting makes the order repeatable and comes before the cut to
  // kMaxModems. It goes by characters, so ttyACM10 precedes ttyACM2.
  std::sort(ttys.begin(), ttys.end());
  if (ttys.size() > kMaxModems) ttys.resize(kMaxModems);
  for (const std::filesystem::path& tty : ttys) {
    // "device" is a link to the USB interface, so ".." leads to the USB device above it, which
    // holds the product name. The path must reach the system as it stands; simplifying it as text
    // would drop both parts and point at the tty's own folder. The interface name and then the tty
    // name stand in when it is missing.
    std::optional<std::string> description = FirstLine(tty / "device/../product");
    if (!description) description = FirstLine(tty / "device/interface");
    if (!description) description = tty.filename().string();
    SendDevice(client, "Modem: " + SafeText(*description, 128));
  }
  return 0;
}

// Looks at four fixed addresses, hosts 0 and 1 with targets 0 and 1, on channel 0 and unit 0.
// Addresses without a readable type are passed over, and the result is 0 even when no device was
// found.
int ScsiInfoSend(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  constexpr int kDiskType = 0;
  constexpr int kCdRomType = 5;
  for (int port = 0; port < 2; ++port) {
    for (int target = 0; target < 2; ++target) {
      const std::filesystem::path device =
          Root() / "sys/class/scsi_device" / Format("%d:0:%d:0", port, target) / "device";
      const std::optional<std::string> type_text = FirstLine(device / "type");
      int type = -1;
      if (!type_text || !Number(*type_text, &type)) continue;
      std::string identifier;
      for (const char* part : {"vendor", "model", "rev"}) {
        if (std::optional<std::string> value = FirstLine(device / part)) identifier += *value + " ";
      }
      // The parts come padded with blanks, so the runs are reduced to one before the cut to 40
      // characters; otherwise the padding would use up the room.
      identifier = OneBlank(SafeText(identifier, 128)).substr(0, kIdentifierMax);
      // Devices of other types are reported too, without a prefix.
      const char* prefix = type == kDiskType ? "HD: " : type == kCdRomType ? "CD: " : "";
      SendDevice(client, prefix + identifier);
    }
  }
  return 0;
}

}  // namespace kvt::zbm
