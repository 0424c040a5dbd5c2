#pragma once
// A private KVT_ROOT for one test: a short folder under /tmp (socket paths
// must stay under 108 bytes) with run/, pipe/ and logs/, exported as
// KVT_ROOT and QRLogs while the object lives, removed afterwards.

#include <filesystem>
#include <optional>
#include <string>

namespace kvt::testsupport {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  // Where the logging service puts plain log file names (VORX.log,
  // ZebManager.log): the "Qrv" folder of the log folder.
  std::filesystem::path log_folder() const { return logs() / "Qrv"; }
  // Keeps the folder after the test, for looking at a failure.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_root_, old_logs_;
  bool keep_ = false;
};

// The folders of the build's programs (<build>/bin) and of the programs only
// tests start (<build>/testbin), from KVT_BUILD_DIR that ctest sets, else
// beside the folder of the running test binary.
std::filesystem::path BinDir();
std::filesystem::path TestBinDir();
// <build>/screenshots/NAME, made when missing: where tests of windows leave
// their pictures for a person to look at.
std::filesystem::path ScreenshotDir(const std::string& name);
// The source tree: KVT_SOURCE_DIR when set, else the tree this was built from.
std::filesystem::path SourceDir();

// Whole file as text ("" when missing).
std::string ReadFile(const std::filesystem::path& file);

}  // namespace kvt::testsupport
