/*
 * Sends files to the server over FTP through libcurl. Common() gives a handle the login and
 * transfer mode, Url() builds the address, and ReadChunk() feeds the file while an Upload record
 * carries the counters and the cancel flag. UploadSection() sends a list section over one handle
 * and stops at the first failure. PutOneFile() sends a single file under a mutex and then reports
 * it to the server through SetRegVal(). Both open only the local path that ResolveInPackage()
 * returns.
 */
#include "upgradewizard/ftp.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "curl_util.h"
#include "upgradewizard/cgi.h"
#include "upgradewizard/log.h"
#include "upgradewizard/package.h"
#include "upgradewizard/text.h"

namespace fs = std::filesystem;

namespace kvt::upgrade {
namespace {

// Per thread, so a transfer running elsewhere does not replace the reply that LastFtpResponse()
// returns here.
thread_local std::string last_response;

std::string Url(const ServerLogin& login, const std::string& wire_path) {
  std::string url = "ftp://" + login.address + ":" + std::to_string(CurrentSettings().ftp_port) + "/";
  std::size_t start = 0;
  // Encodes part by part, so slashes stay separators: "a b/c" becomes "a%20b/c". The "<=" lets an
  // empty path, or the empty part after a final slash, pass through once and end the loop.
  while (start <= wire_path.size()) {
    std::size_t slash = wire_path.find('/', start);
    std::string part = wire_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    url += PercentEncode(part);
    if (slash == std::string::npos) break;
    url += "/";
    start = slash + 1;
  }
  return url;
}

std::size_t KeepResponse(char* data, std::size_t size, std::size_t count, void*) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) last_response = line;
  // Must report the full size even for a blank line that is not kept; a smaller number makes
  // libcurl abort the transfer.
  return size * count;
}

void Common(CURL* h, const ServerLogin& login) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERNAME, login.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, login.password.c_str());
  curl_easy_setopt(h, CURLOPT_FTPPORT, "-");  // active mode, as the service expects
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
  curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepResponse);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// Returning 0 means end of data, so TestFtpServer() creates an empty file.
std::size_t NoData(char*, std::size_t, std::size_t, void*) { return 0; }

// The one-at-a-time guard of transfers the server asks for.
std::timed_mutex ftp_mutex;

}  // namespace

std::string LastFtpResponse() { return last_response; }

int TestFtpServer(const ServerLogin& login) {
  CurlHandle curl;
  if (!curl) return 12003;
  Common(curl.h, login);
  curl_easy_setopt(curl.h, CURLOPT_URL, Url(login, "temp.txt").c_str());
  curl_easy_setopt(curl.h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.h, CURLOPT_READFUNCTION, NoData);
  curl_easy_setopt(curl.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, 10000L);
  CURLcode rc = curl_easy_perform(curl.h);
  // Also set on success, where it becomes 0 and clears an older error.
  SetLastNetError(NetErrorOf(rc));
  return NetErrorOf(rc);
}

int CreateRemoteFolders(const ServerLogin& login, const std::vector<std::string>& folders) {
  CurlHandle curl;
  if (!curl) return 0;
  int made = 0;
  for (const std::string& folder : folders) {
    const std::string wire = WirePath(folder);
    if (wire.empty()) continue;
    std::string command = "MKD /" + wire;
    curl_slist* quote = curl_slist_append(nullptr, command.c_str());
    Common(curl.h, login);
    curl_easy_setopt(curl.h, CURLOPT_URL, Url(login, "").c_str());
    // Nothing is transferred for the URL itself; the request serves only to log on and run the
    // quoted MKD command.
    curl_easy_setopt(curl.h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.h, CURLOPT_QUOTE, quote);
    curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, 10000L);
    // When the server refuses MKD, as for a folder that exists, the whole call fails. The folder
    // is then not counted and the loop goes on.
    if (curl_easy_perform(curl.h) == CURLE_OK) ++made;
    // The handle is used again for the next folder and does not own the list, so it must let go of
    // the pointer before the list is freed.
    curl_easy_setopt(curl.h, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(quote);
  }
  return made;
}

namespace {

// The state of one upload, read by libcurl's callback chunk by chunk.
struct Upload {
  FILE* file;
  const UploadEvents* events;
  const std::atomic<bool>* cancel;
  // Points to the caller's counter, so the total runs on from file to file, while since_pause and
  // chunks start at 0 with each new Upload.
  long long* running_total;
  long long since_pause = 0;
  int chunks = 0;
  // Tells a cancelled transfer from a failed one, since libcurl returns an error for both.
  bool cancelled = false;
};

// Limits each read, even when libcurl offers a larger buffer, so the cancel flag is looked at
// again after at most 1460 bytes.
constexpr std::size_t kChunk = 1460;

std::size_t ReadChunk(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  if (up->cancel->load()) {
    up->cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  // At the end of the file fread returns 0, which tells libcurl that the data is complete.
  std::size_t n = std::fread(buffer, 1, std::min(kChunk, size * count), up->file);
  *up->running_total += static_cast<long long>(n);
  up->since_pause += static_cast<long long>(n);
  if (up->since_pause > 0x100000) {
    // A breath after each MiB, so the server's other work is not starved.
    std::this_thread::sleep_for(CurrentSettings().Wait(250));
    up->since_pause = 0;
  }
  // Ten calls only count and the eleventh posts, so full chunks give one event per 16060 bytes.
  // Dividing by 1000 matches the unit of kStart.
  if (up->chunks >= 10) {
    up->events->post(UploadEvents::kProgress, static_cast<long>(*up->running_total / 1000));
    up->chunks = 0;
  } else {
    ++up->chunks;
  }
  return n;
}

}  // namespace

int UploadSection(const ServerLogin& login, const fs::path& folder, const fs::path& list, const std::string& section,
                  const UploadEvents& events, const std::atomic<bool>& cancel) {
  long long total = CountSectionBytes(folder, list, section);
  if (total == 0) total = 100;
  events.post(UploadEvents::kStart, static_cast<long>(total / 1000));
  // Posts the code and returns it, so the dialog and the caller see the same one. Cancelling does
  // not come through here, which keeps it silent.
  auto fail = [&](int code) {
    events.post(UploadEvents::kFailed, code);
    return code;
  };
  CurlHandle curl;
  if (!curl) return fail(1);
  // The connection is made before the first file, as the dialog expects.
  Common(curl.h, login);
  curl_easy_setopt(curl.h, CURLOPT_URL, Url(login, "").c_str());
  curl_easy_setopt(curl.h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, 10000L);
  // This logs on without moving a file, so a failed connection gives 2 and is not mistaken for a
  // file that could not be written. Reusing the handle lets libcurl keep the connection open for
  // the files.
  if (curl_easy_perform(curl.h) != CURLE_OK) return fail(2);
  curl_easy_setopt(curl.h, CURLOPT_NOBODY, 0L);

  std::optional<std::vector<std::string>> files = ReadListSection(list, section);
  long long running = 0;
  for (const std::string& line : files.value_or(std::vector<std::string>{})) {
    if (cancel.load()) return -1;
    // Used in log lines only. The file opened is the path from ResolveInPackage(), and a name it
    // does not resolve is handled like a missing file.
    const std::string local_name = (folder / WirePath(line)).string();
    WriteLog("Transferring file " + local_name);
    std::optional<fs::path> local = ResolveInPackage(folder, line);
    FILE* f = local ? std::fopen(local->c_str(), "rb") : nullptr;
    if (f == nullptr) {
      WriteLog("Failed to find local file " + local_name + " with an error code of 2");
      if (events.message) events.message("Cannot find file.\nTransfer cancelled. Please re-insert the CD and restart the update.");
      return fail(4);
    }
    std::error_code ec;
    Upload up{f, &events, &cancel, &running};
    curl_easy_setopt(curl.h, CURLOPT_URL, Url(login, WirePath(line)).c_str());
    curl_easy_setopt(curl.h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.h, CURLOPT_READFUNCTION, ReadChunk);
    curl_easy_setopt(curl.h, CURLOPT_READDATA, &up);
    // With the size announced, libcurl can report a file that ends early as an error. If
    // file_size() fails, the cast gives -1, which libcurl takes as size unknown.
    curl_easy_setopt(curl.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(fs::file_size(*local, ec)));
    // Lifts the 10 s limit set for the connection above, which stays on the handle and would cut
    // off long files.
    curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, 0L);
    CURLcode rc = curl_easy_perform(curl.h);
    std::fclose(f);
    // Tested before rc, because an abort by ReadChunk() also sets an error and would otherwise
    // show the failure box.
    if (up.cancelled) return -1;
    if (rc != CURLE_OK) {
      // A file that did not arrive whole is a failed transfer, never a
      // success with a gap in it.
      WriteLog("Failed to write file " + WirePath(line) + " with an error code of " + std::to_string(NetErrorOf(rc)));
      if (events.message) events.message("An error occured during transfer.\nTransfer cancelled. Please restart the update.");
      return fail(3);
    }
  }
  events.post(UploadEvents::kDone, 0);
  return 0;
}

int PutOneFile(const ServerLogin& login, const std::string& key, const std::string& name, const fs::path& folder) {
  WriteLog("PutOneFile - locking pCriticalSection");
  std::unique_lock lock(ftp_mutex, std::defer_lock);
  // Waits at most 100 ms for another PutOneFile() call to finish. UploadSection() does not take
  // this mutex. The unique_lock releases it on each return below.
  if (!lock.try_lock_for(std::chrono::milliseconds(100))) {
    WriteLog("Cannot Lock Mutex.");
    return -1;
  }
  std::optional<fs::path> local = ResolveInPackage(folder, name);
  if (!local || !fs::is_regular_file(*local)) {
    WriteLog("Refused file request outside the package or of no file: " + StripControlChars(name));
    WriteLog("PutOneFile - unlocking pCriticalSection - 1");
    return 2;
  }
  CurlHandle curl;
  if (!curl) {
    WriteLog("PutOneFile - unlocking pCriticalSection - 1");
    return 12003;
  }
  FILE* f = std::fopen(local->c_str(), "rb");
  if (f == nullptr) {
    WriteLog("PutOneFile - unlocking pCriticalSection - 2");
    return 2;
  }
  // ReadChunk() reads the flag and calls post without testing either, so both must exist although
  // nothing here cancels or listens. It never uses message, which may stay empty.
  std::atomic<bool> never{false};
  UploadEvents quiet{[](UploadEvents::Kind, long) {}, nullptr};
  long long total = 0;
  Upload up{f, &quiet, &never, &total};
  std::error_code ec;
  Common(curl.h, login);
  curl_easy_setopt(curl.h, CURLOPT_URL, Url(login, WirePath(name)).c_str());
  curl_easy_setopt(curl.h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.h, CURLOPT_READFUNCTION, ReadChunk);
  curl_easy_setopt(curl.h, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(fs::file_size(*local, ec)));
  CURLcode rc = curl_easy_perform(curl.h);
  std::fclose(f);
  int result = 0;
  if (rc == CURLE_OK) {
    // Reached only after a complete transfer. The consent question is not allowed here, and a
    // failed report does not change the result: the file itself has arrived, so 0 is returned.
    SetRegVal(login, "SOFTWARE\\quorel networks\\upgrade\\" + key + "\\fileTransfer\\", "0", name, "DWORD", false);
  } else {
    result = NetErrorOf(rc);
    WriteLog("Failed to transmit file: " + local->string() + "  ErrorCode = " + std::to_string(result));
  }
  WriteLog("PutOneFile - unlocking pCriticalSection - 3");
  return result;
}

}  // namespace kvt::upgrade
