/*
 * Checks named shared memory within one process and between several. Probe starts a second program
 * on a section and returns once it reports ready; the test then opens the same name, and kills the
 * child or lets it close or exit to decide which living holders remain. The bytes seen on the next
 * open, or an entry in /dev/shm, tell whether the section was kept, removed or made anew.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "outside/qrvshared.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace {

using kvt::testsupport::ChildProcess;
using kvt::testsupport::TempRoot;

constexpr std::uint32_t kSize = 14566;  // the gateway block's size

// A second process holding the section: fills it with `fill`, then holds,
// ends without closing, or closes.
std::unique_ptr<ChildProcess> Probe(const char* name, int fill, const char* mode) {
  auto probe = kvt::testsupport::TestBinDir() / "qrvshared-probe";
  auto child = std::make_unique<ChildProcess>(ChildProcess::Options{
      {probe.string(), "shm", name, std::to_string(kSize), std::to_string(fill), mode}, {}, {}});
  // Without this wait the test could open the name first and become the section's creator itself.
  EXPECT_TRUE(kvt::testsupport::WaitForText(child->output_path(), "ready", std::chrono::seconds(20)))
      << child->Output();
  return child;
}

// Whether the system holds a section of ours whose name ends in `name`.
bool SectionInSystem(const std::string& name) {
  // With an error code, a folder that cannot be listed gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string file = e.path().filename().string();
    // The root's hash stands between the prefix and the name, so only the two ends are compared:
    // -Gone12 matches kvt-, the hash, then -Gone12.
    if (file.rfind("kvt-", 0) == 0 && file.size() > name.size() &&
        file.compare(file.size() - name.size(), name.size(), name) == 0)
      return true;
  }
  return false;
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

TEST_F(SharedMemoryTest, OneSectionForEveryOpenerUntilTheLastCloses) {
  QrvHandle a = 0, b = 0;
  void *va = nullptr, *vb = nullptr;
  ASSERT_EQ(QrvSharedMemOpen("VcfgSharedMem", kSize, &a, &va), 0u);
  auto* bytes = static_cast<unsigned char*>(va);
  for (std::uint32_t i = 0; i < kSize; ++i) ASSERT_EQ(bytes[i], 0) << i;  // new sections are zero-filled
  std::memcpy(bytes, "defaults", 9);
  bytes[kSize - 1] = 0x5A;

  ASSERT_EQ(QrvSharedMemOpen("VcfgSharedMem", kSize, &b, &vb), 0u);
  EXPECT_NE(a, b);
  EXPECT_STREQ(static_cast<char*>(vb), "defaults");
  EXPECT_EQ(static_cast<unsigned char*>(vb)[kSize - 1], 0x5A);

  // The view is checked before the handle is removed, so this refusal leaves a open for the next
  // close.
  EXPECT_EQ(QrvSharedMemClose(a, vb), 87u);  // another handle's view
  // Both opens share this process's one Holder entry; its count goes from 2 to 1 here, and the
  // name stays.
  EXPECT_EQ(QrvSharedMemClose(a, va), 0u);
  EXPECT_EQ(QrvSharedMemClose(a, va), 6u);
  EXPECT_STREQ(static_cast<char*>(vb), "defaults");  // still held through b
  EXPECT_EQ(QrvSharedMemClose(b, vb), 0u);

  // The pid keeps the name apart from other runs, as SectionInSystem does not look at the root.
  // The dash serves the search only; + 1 drops it from the name that is opened.
  const std::string unique = "-Gone" + std::to_string(::getpid());
  ASSERT_EQ(QrvSharedMemOpen(unique.c_str() + 1, kSize, &a, &va), 0u);
  EXPECT_TRUE(SectionInSystem(unique));
  EXPECT_EQ(QrvSharedMemClose(a, va), 0u);
  EXPECT_FALSE(SectionInSystem(unique)) << "the last close must remove the section";
}

TEST_F(SharedMemoryTest, TwoProcessesShareTheBytes) {
  auto child = Probe("VcfgSharedMem", 0x41, "hold");
  EXPECT_NE(child->Output().find("first=0"), std::string::npos);
  QrvHandle h = 0;
  void* view = nullptr;
  ASSERT_EQ(QrvSharedMemOpen("VcfgSharedMem", kSize, &h, &view), 0u);
  EXPECT_EQ(static_cast<unsigned char*>(view)[0], 0x41);
  EXPECT_EQ(static_cast<unsigned char*>(view)[kSize - 1], 0x41);
  static_cast<unsigned char*>(view)[0] = 0x42;

  auto second = Probe("VcfgSharedMem", 0x43, "close");
  // 66 is the 0x42 written above, in decimal: the second child saw this process's change before
  // its own fill.
  EXPECT_NE(second->Output().find("first=66"), std::string::npos) << second->Output();
  EXPECT_EQ(second->Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(static_cast<unsigned char*>(view)[100], 0x43);
  child->Signal(SIGTERM);
  child->Wait(std::chrono::seconds(20));
  EXPECT_EQ(QrvSharedMemClose(h, view), 0u);
}

TEST_F(SharedMemoryTest, TheLastLivingHolderRemovesTheSection) {
  const std::string unique = "-Left" + std::to_string(::getpid());
  auto child = Probe(unique.c_str() + 1, 0x41, "hold");
  QrvHandle h = 0;
  void* view = nullptr;
  ASSERT_EQ(QrvSharedMemOpen(unique.c_str() + 1, kSize, &h, &view), 0u);
  child->Signal(SIGKILL);  // dies holding it
  // Must come before the close: kill(pid, 0) still succeeds on a child that has ended but was not
  // waited for, so it would count as a living holder and keep the section.
  child->Wait(std::chrono::seconds(20));
  EXPECT_EQ(QrvSharedMemClose(h, view), 0u);
  EXPECT_FALSE(SectionInSystem(unique));
}

TEST_F(SharedMemoryTest, ASectionWhoseHoldersDiedCountsAsMissing) {
  auto gone = Probe("VcfgSharedMem", 0x77, "exit");  // ends without closing
  ASSERT_EQ(gone->Wait(std::chrono::seconds(20)), 0);
  auto killed = Probe("Other", 0x66, "hold");
  killed->Signal(SIGKILL);
  killed->Wait(std::chrono::seconds(20));

  for (const char* name : {"VcfgSharedMem", "Other"}) {
    QrvHandle h = 0;
    void* view = nullptr;
    // Join finds no living holder, marks the old section removed and unlinks it; OpenSection's
    // next attempt then creates a new one.
    ASSERT_EQ(QrvSharedMemOpen(name, kSize, &h, &view), 0u);
    EXPECT_EQ(static_cast<unsigned char*>(view)[0], 0) << name << ": a dead holder's bytes must not show";
    EXPECT_EQ(QrvSharedMemClose(h, view), 0u);
  }
}

TEST_F(SharedMemoryTest, NamesArePrivateToTheRootAndChecked) {
  QrvHandle h = 0, other = 0;
  void *view = nullptr, *other_view = nullptr;
  // ObjectName escapes the backslash and the slash, since a portable POSIX object name has no
  // slash after its first.
  ASSERT_EQ(QrvSharedMemOpen("Global\\Block/1", 64, &h, &view), 0u);
  static_cast<char*>(view)[0] = 'x';
  EXPECT_EQ(QrvSharedMemOpen("Global\\Block/1", 65, &other, &other_view), 87u);  // larger than the living one
  {
    // The object name carries a hash of the current root, so under this one the same name leads to
    // another section.
    TempRoot second_root;
    ASSERT_EQ(QrvSharedMemOpen("Global\\Block/1", 64, &other, &other_view), 0u);
    EXPECT_EQ(static_cast<char*>(other_view)[0], 0);
    EXPECT_EQ(QrvSharedMemClose(other, other_view), 0u);
  }
  EXPECT_EQ(QrvSharedMemClose(h, view), 0u);

  EXPECT_EQ(QrvSharedMemOpen("", 64, &h, &view), 123u);
  // The limit of 255 applies to the whole object name, prefix and escapes included.
  EXPECT_EQ(QrvSharedMemOpen(std::string(300, 'n').c_str(), 64, &h, &view), 206u);
  EXPECT_EQ(QrvSharedMemOpen("x", 0, &h, &view), 87u);
  EXPECT_EQ(QrvSharedMemOpen(nullptr, 64, &h, &view), 87u);
  EXPECT_EQ(QrvSharedMemClose(0, nullptr), 6u);
}

}  // namespace
