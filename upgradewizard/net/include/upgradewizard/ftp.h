#pragma once
// File transfer to the server's FTP service (active mode, binary), logging
// on with the operator's login.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "upgradewizard/settings.h"

namespace kvt::upgrade {

// 0 when the service took the logon and a file for writing ("temp.txt");
// else the error (12015 logon refused).
int TestFtpServer(const ServerLogin& login);

// The folders made (one that exists already is not counted).
int CreateRemoteFolders(const ServerLogin& login, const std::vector<std::string>& folders);

// The server's last FTP reply line of this thread's transfers.
std::string LastFtpResponse();

// The upload of one section of a list file. Events, as the upload dialog
// takes them: kStart (total in thousands of bytes), kProgress (thousands
// sent), kDone, kFailed (the dialog's end code). `message` gets the failure
// boxes' texts. `cancel` stops the upload at the next chunk, silently.
struct UploadEvents {
  enum Kind { kStart = 0, kProgress = 1, kDone = 2, kFailed = 3 };
  std::function<void(Kind, long)> post;
  std::function<void(const std::string&)> message;
};
// The end code: 0 all sent, 1 no session, 2 no FTP connection, 3 a remote
// file could not be written, 4 a local file is missing; -1 cancelled.
int UploadSection(const ServerLogin& login, const std::filesystem::path& folder, const std::filesystem::path& list,
                  const std::string& section, const UploadEvents& events, const std::atomic<bool>& cancel);

// A file the server asked for while the upgrade runs. Refused (nothing sent,
// a log line) when the name leaves the package folder. 0 sent, -1 another
// transfer running, else the error.
int PutOneFile(const ServerLogin& login, const std::string& key, const std::string& name,
               const std::filesystem::path& folder);

}  // namespace kvt::upgrade
