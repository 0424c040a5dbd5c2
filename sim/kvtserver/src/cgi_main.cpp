// kvt-kvtserver-cgi: the server's CGI programs, for the wizard's tests. One
// program answers for all of them by the script name lighttpd passes. What
// each answers is scripted by files in the state folder ($KVT_SIM_STATE);
// every request is written to its journal (requests.log), decoded, with the
// logon password reduced to whether it was right.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "upgradewizard/text.h"

namespace fs = std::filesystem;
using kvt::upgrade::PercentDecode;

namespace {

// main sets this once from KVT_SIM_STATE before any helper runs, and every helper below builds its
// paths on it.
fs::path state;

// A file that is missing reads as an empty string, so a reply nobody scripted goes out as a 200
// with an empty body.
std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each request is its own process, so several may log at once. Line and newline go out in one
// write on an O_APPEND descriptor, which keeps one line from landing inside another. If the file
// cannot be opened the line is dropped and the request is still answered.
void Append(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string whole = line + "\n";
  if (::write(fd, whole.data(), whole.size()) < 0) {
  }
  ::close(fd);
}

// Markers carry state from one request's process to the next. Has looks only at existence, but
// each Touch adds another "1" line, so the file also shows how often the event came.
void Touch(const std::string& name) { Append(state / name, "1"); }
bool Has(const std::string& name) { return fs::exists(state / name); }

// Splits at '&' and at the first '=' before decoding, so an encoded %26 or %3D stays part of its
// value. Empty items are skipped and a name without '=' gets an empty value: "a=1&&b" gives (a, 1)
// and (b, "").
std::vector<std::pair<std::string, std::string>> Items(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> items;
  std::size_t start = 0;
  // After a trailing '&' start equals the size; substr still accepts that and yields an empty
  // item, which is skipped.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      items.emplace_back(PercentDecode(item.substr(0, eq)),
                         eq == std::string::npos ? std::string() : PercentDecode(item.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return items;
}

// The first of duplicate names wins, and a missing name looks the same as an empty value.
std::string Value(const std::vector<std::pair<std::string, std::string>>& items, const std::string& name) {
  for (const auto& [k, v] : items)
    if (k == name) return v;
  return {};
}

// The next scripted progress reply: progress.1.reply, .2, ... the last one
// repeating once the script has run out.
std::string NextProgress() {
  // The poll count lives in a file because no process outlasts its request. The exclusive lock
  // makes reading, adding one and writing back a single step for concurrent polls; closing the
  // descriptor releases it.
  int fd = ::open((state / "progress.count").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  ::flock(fd, LOCK_EX);
  char buffer[32] = {};
  // Reading one byte less than the zeroed buffer holds keeps the text terminated for atoi. A newly
  // created file reads nothing, so the first poll counts as 1.
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  int count = n > 0 ? std::atoi(buffer) : 0;
  ++count;
  std::string text = std::to_string(count);
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) < 0) {
  }
  ::close(fd);
  // Steps back to the nearest reply that exists: with replies 1 to 3 scripted, poll 5 tries 5,
  // then 4, then uses 3. It stops at 1 even when that file is absent.
  int use = count;
  while (use > 1 && !fs::exists(state / ("progress." + std::to_string(use) + ".reply"))) --use;
  return Read(state / ("progress." + std::to_string(use) + ".reply"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::puts("usage: kvt-kvtserver-cgi   (run by lighttpd as the server's CGI programs)\n"
              "  Answers as the program named by SCRIPT_NAME (qrwLogon.exe, qrwSpawn.exe, patchPrep.exe,\n"
              "  setValue.exe, summary.exe, patchProgress.exe) from the scripted replies in $KVT_SIM_STATE:\n"
              "  prep.reply, prep.after.reply (after the preparation batch), prep.started.reply (after the\n"
              "  upgrade batch), summary.reply, progress.N.reply (one per poll, the last repeating).\n"
              "  Every request goes to requests.log there, decoded; setValue.exe writes registry.txt.");
    return 0;
  }
  // The web server hands a query without '=' over as arguments; no option is one.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      std::fprintf(stderr, "kvt-kvtserver-cgi: unknown option %s (see --help)\n", argv[i]);
      return 87;
    }
  }
  const char* dir = std::getenv("KVT_SIM_STATE");
  const char* script = std::getenv("SCRIPT_NAME");
  const char* query_env = std::getenv("QUERY_STRING");
  // The failure travels in the CGI Status header, not in the exit code.
  if (dir == nullptr || script == nullptr) {
    std::fputs("Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\nnot configured\n", stdout);
    return 0;
  }
  state = dir;
  const std::string program = fs::path(script).filename().string();
  const std::string query = query_env ? query_env : "";
  const auto items = Items(query);

  std::string journal = program;
  std::string body;
  if (program == "qrwLogon.exe") {
    // The file holds the user on its first line and the password on its second, as
    // KvtServer::Start writes it.
    std::istringstream creds(Read(state / "credentials"));
    std::string user, pass;
    std::getline(creds, user);
    std::getline(creds, pass);
    bool right = Value(items, "user") == user && Value(items, "pass") == pass;
    journal += " user=" + Value(items, "user") + " pass=" + (right ? "right" : "wrong");
    body = right ? "OK\n" : "Denied\n";
  } else {
    for (const auto& [k, v] : items) journal += " " + k + "=" + v;
  }
  if (program == "qrwSpawn.exe") {
    for (const auto& [k, v] : items) {
      // The two batches are recognised by a part of the command, the FTP restart only by the whole
      // decoded command.
      if (k != "command") continue;
      if (v.find("prepare.bat") != std::string::npos) Touch("prepared");
      if (v.find("prepfi~1") != std::string::npos && v.find(".bat\"") != std::string::npos) Touch("upgrade-started");
      if (v == "net start MSFTPSVC") Touch("ftp-restarts");
    }
  } else if (program == "patchPrep.exe") {
    // The latest stage is tested first because the "prepared" marker stays in place once the
    // upgrade has started. A stage without its own reply file falls through to the one before.
    if (Has("upgrade-started") && Has("prep.started.reply")) body = Read(state / "prep.started.reply");
    else if (Has("prepared") && Has("prep.after.reply")) body = Read(state / "prep.after.reply");
    else body = Read(state / "prep.reply");
  } else if (program == "summary.exe") {
    body = Read(state / "summary.reply");
  } else if (program == "setValue.exe") {
    Append(state / "registry.txt", Value(items, "valueSubkey") + "\\" + Value(items, "valueName") + "=" +
                                       Value(items, "valueData") + " (" + Value(items, "valueType") + ")");
  } else if (program == "patchProgress.exe") {
    body = NextProgress();
  }
  // The journal is written before the reply, so a test that has its answer already finds the
  // request there.
  Append(state / "requests.log", journal);
  std::fputs("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n", stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}
