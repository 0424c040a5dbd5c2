/*
 * Tests the registry within one process against a real database in a temporary folder: names,
 * enumeration order, value sizes and types, deletion, bad input, file modes and change
 * notifications. The open connections belong to the process, so each test closes the database at
 * its end and the next one opens its own. The notification tests use a second fixture that arms a
 * probe beside the watch under test, so a callback that must not come is ruled out without sitting
 * through a timeout.
 */
#include "platform/registry.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::registry {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

class RegistryTest : public ::testing::Test {
 protected:
  // Without this the connections would stay on this test's file and the next test would work on
  // it.
  void TearDown() override { CloseDatabase(); }

  Key Create(std::string_view path) {
    Key key;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. When
    // creation fails the caller gets a closed key, and its next call fails with kInvalidHandle.
    EXPECT_EQ(CreateKey(path, &key), err::kSuccess) << path;
    return key;
  }

  testsupport::TempRoot root_;
};

std::vector<std::string> SubKeys(const Key& key) {
  std::vector<std::string> names;
  std::string name;
  // Ends at the first code other than success, so an error looks like a short list; the caller's
  // comparison has to catch it.
  for (std::uint32_t i = 0; key.EnumKey(i, &name) == err::kSuccess; ++i) names.push_back(name);
  return names;
}

std::vector<std::string> ValueNames(const Key& key) {
  std::vector<std::string> names;
  std::string name;
  for (std::uint32_t i = 0; key.EnumValue(i, &name) == err::kSuccess; ++i) names.push_back(name);
  return names;
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirOwn) {
  bool created = false;
  Key key;
  ASSERT_EQ(CreateKey("SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server", &key, &created), err::kSuccess);
  EXPECT_TRUE(created);
  ASSERT_EQ(key.SetDword("HighPriorityEnabled", 1), err::kSuccess);

  Key again;
  ASSERT_EQ(CreateKey("software\\QUOREL NETWORKS\\PELIVOX Terminal Proxy Server", &again, &created), err::kSuccess);
  EXPECT_FALSE(created);
  // Overwrites the 1 through the other spelling; the 0 read below shows that both spellings reach
  // one value.
  ASSERT_EQ(again.SetDword("HIGHPRIORITYENABLED", 0), err::kSuccess);

  // Neither of the values written, so a read that leaves `value` alone cannot pass.
  std::uint32_t value = 7;
  // The root's short name in front and the backslash at the end are both accepted.
  EXPECT_EQ(ReadDword("HKLM\\Software\\quorel networks\\pelivox terminal proxy server\\", "highpriorityenabled",
                      &value),
            err::kSuccess);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(ReadDword("HKEY_LOCAL_MACHINE\\software\\Quorel Networks\\Pelivox Terminal Proxy Server",
                      "HighPriorityEnabled", &value),
            err::kSuccess);

  Key software;
  ASSERT_EQ(OpenKey("Software", &software), err::kSuccess);
  // One entry in the first spelling: the second CreateKey neither added a key nor renamed the old
  // one.
  EXPECT_EQ(SubKeys(software), std::vector<std::string>{"Quorel Networks"});
  EXPECT_EQ(ValueNames(key), std::vector<std::string>{"HighPriorityEnabled"});
  Key top;
  // The empty path opens the root, above SOFTWARE.
  ASSERT_EQ(OpenKey("", &top), err::kSuccess);
  EXPECT_EQ(SubKeys(top), std::vector<std::string>{"SOFTWARE"});
}

TEST_F(RegistryTest, EnumerationIsInCaseInsensitiveAsciiOrderAndStable) {
  Key key = Create("T");
  // Upper-case folding puts '[' and '_' after the letters, digits before.
  for (const char* name : {"b", "_x", "Z", "a1", "[", "A", "1"}) {
    Key sub;
    ASSERT_EQ(key.CreateSubKey(name, &sub), err::kSuccess);
    // Keys and values get the same names, so one expected list checks both orders.
    ASSERT_EQ(key.SetDword(name, 1), err::kSuccess);
  }
  // Folded to upper case, letters are 65 to 90, '[' is 91 and '_' is 95. Folding to lower case
  // would put both signs before the letters. "A" comes before "a1" because it is a prefix of it.
  const std::vector<std::string> expected{"1", "A", "a1", "b", "Z", "[", "_x"};
  EXPECT_EQ(SubKeys(key), expected);
  EXPECT_EQ(ValueNames(key), expected);
  ASSERT_EQ(key.SetDword("b", 2), err::kSuccess);  // a rewrite moves nothing
  EXPECT_EQ(ValueNames(key), expected);

  std::string name;
  // Seven entries have the indexes 0 to 6, so 7 is the first one past the end.
  EXPECT_EQ(key.EnumKey(7, &name), err::kNoMoreItems);
  EXPECT_EQ(key.EnumValue(7, &name), err::kNoMoreItems);
  Type type = kNone;
  std::vector<std::uint8_t> data;
  // Index 3 is "b" in the list above, and its data must be the rewritten 2 in little-endian order.
  ASSERT_EQ(key.EnumValue(3, &name, &type, &data), err::kSuccess);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(type, kDword);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(RegistryTest, QueryValueReportsTheSizeItNeeds) {
  Key key = Create("SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server");
  // Twelve characters, the two zeros written out and the one the literal adds make 15. The sizes
  // below show that the data is kept to the last byte and not cut at its first zero.
  static const char kVersion[15] = "36.160.50.12\0\0";  // the text and three zero bytes
  ASSERT_EQ(key.SetValue("CurrentVersion", kSz, kVersion, sizeof kVersion), err::kSuccess);

  char buffer[16];
  // The filling shows which bytes a query wrote.
  std::memset(buffer, 'x', sizeof buffer);
  Type type = kNone;
  std::uint32_t size = 8;
  // 8 is less than 15: size and type are reported all the same, and not even the first part of the
  // data is copied.
  EXPECT_EQ(key.QueryValue("CurrentVersion", &type, buffer, &size), err::kMoreData);
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(type, kSz);
  EXPECT_EQ(buffer[0], 'x');

  // With no buffer a size of 0 is no shortage; the call succeeds and tells how much to allocate.
  size = 0;
  EXPECT_EQ(key.QueryValue("CurrentVersion", nullptr, nullptr, &size), err::kSuccess);
  EXPECT_EQ(size, 15u);

  size = 15;
  EXPECT_EQ(key.QueryValue("currentversion", &type, buffer, &size), err::kSuccess);
  EXPECT_EQ(std::memcmp(buffer, kVersion, 15), 0);
  // The byte behind the value is untouched, so exactly 15 were copied.
  EXPECT_EQ(buffer[15], 'x');

  // A buffer without a size gives no limit to copy by, so it is refused.
  EXPECT_EQ(key.QueryValue("CurrentVersion", &type, buffer, nullptr), err::kInvalidParameter);
  EXPECT_EQ(key.QueryValue("Missing", &type, buffer, &size), err::kFileNotFound);
  // With nothing to fill in, the call just asks whether the value exists.
  EXPECT_EQ(key.QueryValue("CurrentVersion", nullptr, nullptr, nullptr), err::kSuccess);

  // Empty data and the default (unnamed) value are values like any other.
  ASSERT_EQ(key.SetValue("", kBinary, nullptr, 0), err::kSuccess);
  // Set to 16 first, so the 0 below must come from the query.
  size = sizeof buffer;
  EXPECT_EQ(key.QueryValue("", &type, buffer, &size), err::kSuccess);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, kBinary);
}

TEST_F(RegistryTest, TypedReadersCheckTheType) {
  Key key = Create("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration");
  ASSERT_EQ(key.SetDword("LogOptions", 0x1C7), err::kSuccess);
  // The name between the percent signs must come back as written; ReadString does not expand it.
  ASSERT_EQ(key.SetString("LogsDir", "%QRLogs%\\Qrv", kExpandSz), err::kSuccess);
  const std::uint8_t three[3] = {1, 2, 3};
  // SetValue takes three bytes as a kDword; it is ReadDword that has to refuse them.
  ASSERT_EQ(key.SetValue("Short", kDword, three, 3), err::kSuccess);

  std::uint32_t dword = 0;
  EXPECT_EQ(key.ReadDword("LogOptions", &dword), err::kSuccess);
  EXPECT_EQ(dword, 0x1C7u);
  EXPECT_EQ(key.ReadDword("LogsDir", &dword), err::kUnsupportedType);
  EXPECT_EQ(key.ReadDword("Short", &dword), err::kUnsupportedType);
  EXPECT_EQ(key.ReadDword("Missing", &dword), err::kFileNotFound);

  std::string text;
  EXPECT_EQ(key.ReadString("LogsDir", &text), err::kSuccess);
  EXPECT_EQ(text, "%QRLogs%\\Qrv");
  EXPECT_EQ(key.ReadString("LogOptions", &text), err::kUnsupportedType);
  // Here the key is missing rather than the value, and the code is the same.
  EXPECT_EQ(ReadString("SYSTEM\\CurrentControlSet\\Services\\Missing", "LogsDir", &text), err::kFileNotFound);

  std::vector<std::uint8_t> stored;
  ASSERT_EQ(key.QueryValue("LogsDir", nullptr, &stored), err::kSuccess);
  // SetString stores one terminating zero, which ReadString leaves out of the text.
  EXPECT_EQ(stored.size(), std::strlen("%QRLogs%\\Qrv") + 1);
  EXPECT_EQ(stored.back(), 0);
}

TEST_F(RegistryTest, DeletingKeysAndValues) {
  Key top = Create("SOFTWARE\\Test");
  // Makes the missing keys on the way as well, so Scope and IpRanges exist from here on.
  Key scope = Create("SOFTWARE\\Test\\Scope\\IpRanges\\R1");
  ASSERT_EQ(scope.SetDword("StartAddress", 1), err::kSuccess);

  EXPECT_EQ(top.DeleteSubKey("Scope"), err::kAccessDenied);  // it has subkeys
  EXPECT_EQ(top.DeleteSubKey("Missing"), err::kFileNotFound);
  // Removes R1 alone; Scope and IpRanges stay for the DeleteTree below.
  EXPECT_EQ(top.DeleteSubKey("scope\\ipranges\\r1"), err::kSuccess);
  Key gone;
  EXPECT_EQ(OpenKey("SOFTWARE\\Test\\Scope\\IpRanges\\R1", &gone), err::kFileNotFound);

  // A handle to a deleted key says so, and nothing lands in a new key of
  // the same name.
  std::uint32_t dword = 0;
  EXPECT_EQ(scope.ReadDword("StartAddress", &dword), err::kKeyDeleted);
  EXPECT_EQ(scope.SetDword("StartAddress", 2), err::kKeyDeleted);
  // The same path but a new key: `scope` still carries the deleted key's id and must not reach
  // this one.
  Key reborn = Create("SOFTWARE\\Test\\Scope\\IpRanges\\R1");
  EXPECT_EQ(scope.SetDword("x", 2), err::kKeyDeleted);
  EXPECT_EQ(ValueNames(reborn), std::vector<std::string>{});

  // The temporary Key closes at the end of the statement; what it wrote stays in the database.
  ASSERT_EQ(Create("SOFTWARE\\Test\\Scope\\ReservedIps\\V1").SetDword("IPAddress", 5), err::kSuccess);
  ASSERT_EQ(top.SetDword("Kept", 1), err::kSuccess);
  // By now Scope has two branches, IpRanges and ReservedIps, and both go in one call.
  EXPECT_EQ(top.DeleteTree("Scope"), err::kSuccess);
  EXPECT_EQ(SubKeys(top), std::vector<std::string>{});
  EXPECT_EQ(top.DeleteTree("Scope"), err::kFileNotFound);

  ASSERT_EQ(Create("SOFTWARE\\Test\\Again").SetDword("v", 1), err::kSuccess);
  EXPECT_EQ(top.DeleteTree(""), err::kSuccess);  // empties the key itself
  EXPECT_EQ(SubKeys(top), std::vector<std::string>{});
  EXPECT_EQ(ValueNames(top), std::vector<std::string>{});
  // "Kept" went when the key was emptied, though the key itself stayed.
  EXPECT_EQ(top.DeleteValue("Kept"), err::kFileNotFound);
  // The old handle still works, because an empty subpath keeps the key and its id.
  EXPECT_EQ(top.SetDword("New", 1), err::kSuccess);
  EXPECT_EQ(top.DeleteValue("NEW"), err::kSuccess);
}

TEST_F(RegistryTest, KeyInfoCountsAndLongestNames) {
  Key key = Create("K");
  Key sub;
  ASSERT_EQ(key.CreateSubKey("Four", &sub), err::kSuccess);
  // Assigning to `sub` again closes the handle it held; the key "Four" remains.
  ASSERT_EQ(key.CreateSubKey("Sixsix", &sub), err::kSuccess);
  const std::uint8_t data[10] = {};
  ASSERT_EQ(key.SetValue("ab", kBinary, data, 10), err::kSuccess);
  ASSERT_EQ(key.SetString("abcde", "x"), err::kSuccess);
  KeyInfo info;
  // The longest of each kind counts: "Sixsix" has 6 characters against 4, "abcde" 5 against 2, and
  // the data is 10 bytes against the 2 of "x" with its zero.
  ASSERT_EQ(key.QueryInfo(&info), err::kSuccess);
  EXPECT_EQ(info.subkeys, 2u);
  EXPECT_EQ(info.max_subkey_name, 6u);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.max_value_name, 5u);
  EXPECT_EQ(info.max_value_data, 10u);
}

TEST_F(RegistryTest, BadPathsAndNames) {
  struct Case {
    std::string path;
    err::Code expected;
  };
  // An empty name between two backslashes or before the first one makes a bad path, while a name
  // that is too long or has a zero byte is a bad parameter. 255 characters pass and 256 do not.
  // The explicit length 9 keeps the zero byte in the string; the bare literal would end at "SOFT".
  const Case cases[] = {
      {"SOFTWARE\\\\Quorel", err::kBadPathname},
      {"\\SOFTWARE", err::kBadPathname},
      {"SOFTWARE\\" + std::string(256, 'k'), err::kInvalidParameter},
      {std::string("SOFT\0WARE", 9), err::kInvalidParameter},
      {"SOFTWARE\\" + std::string(255, 'k'), err::kSuccess},
  };
  for (const Case& c : cases) {
    Key key;
    EXPECT_EQ(CreateKey(c.path, &key), c.expected) << c.path;
  }
  Key top;
  // The root's name alone opens the root, like the empty path.
  ASSERT_EQ(OpenKey("HKLM", &top), err::kSuccess);
  EXPECT_EQ(top.SetDword("x", 1), err::kAccessDenied);  // no values on the root
  // An empty subpath means the key itself, and the root cannot be deleted.
  EXPECT_EQ(top.DeleteSubKey(""), err::kAccessDenied);
  Key key = Create("K");
  EXPECT_EQ(key.SetDword(std::string("a\0b", 3), 1), err::kInvalidParameter);
  EXPECT_EQ(key.SetDword(std::string(kMaxValueName + 1, 'v'), 1), err::kInvalidParameter);
  EXPECT_EQ(key.SetValue("x", kBinary, nullptr, 4), err::kInvalidParameter);

  Key closed;
  std::uint32_t dword;
  // A default-made Key has never been opened, so it fails the same check as a stale one.
  EXPECT_EQ(closed.ReadDword("x", &dword), err::kInvalidHandle);
  CloseDatabase();  // keys of a closed database are stale
  EXPECT_EQ(key.SetDword("x", 1), err::kInvalidHandle);
}

TEST_F(RegistryTest, DatabaseFilesAreGroupReadableAndWritableOnly) {
  // Under this mask a file created with mode 0660 would end up as 0600, so the group bits found
  // below must have been set regardless of it.
  const mode_t old_mask = ::umask(077);
  Key key;
  const err::Code rc = CreateKey("K", &key);
  ::umask(old_mask);
  // Asserted only once the mask is restored, since a failing ASSERT leaves the test at once.
  ASSERT_EQ(rc, err::kSuccess);
  ASSERT_EQ(key.SetDword("x", 1), err::kSuccess);
  // SQLite keeps the -wal and -shm files beside the database while it is in use in WAL mode, and
  // another user of the group needs them as well.
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
  }
}

TEST_F(RegistryTest, DatabaseFolderIsMadeWhenMissing) {
  // Two levels are missing, so making just the last folder would not do. The new root takes effect
  // because nothing in this test has opened the database yet.
  const auto deep = root_.path() / "not" / "yet";
  ::setenv("KVT_ROOT", deep.c_str(), 1);
  Key key;
  EXPECT_EQ(CreateKey("K", &key), err::kSuccess);
  EXPECT_TRUE(std::filesystem::exists(deep / "registry.db"));
}

// Notification: one change, and a probe on the whole registry armed after
// the watch under test. The notifier runs the callbacks of one look in the
// order they were armed, so once the probe ran, the watch has run too if
// that change was one for it.
class NotifyTest : public RegistryTest {
 protected:
  void SetUp() override {
    key_ = Create("T\\K");
    ASSERT_EQ(Create("T\\K\\Sub").SetDword("old", 1), err::kSuccess);
    // Opened at the root for the probe, which has to see changes wherever a test makes them.
    ASSERT_EQ(OpenKey("", &everything_), err::kSuccess);
  }

  // Arms the watch, then the probe, makes the change, waits for the probe.
  bool Fires(const Key& key, bool subtree, std::uint32_t filter, const std::function<void()>& change) {
    // The callbacks share ownership of the counters, because a watch that did not fire stays armed
    // after this function returns and may run later.
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto probe = std::make_shared<std::atomic<int>>(0);
    // Must be armed before the probe: the wait below tells nothing about callbacks armed after it.
    EXPECT_EQ(key.NotifyChange(subtree, filter, [fired] { ++*fired; }), err::kSuccess);
    EXPECT_EQ(everything_.NotifyChange(true, kNotifyAll, [probe] { ++*probe; }), err::kSuccess);
    change();
    EXPECT_TRUE(WaitUntil([&] { return *probe > 0; }, 5s));
    // No extra wait is needed here, since the probe's run already settles whether the watch fired.
    return *fired > 0;
  }
  bool Fires(bool subtree, std::uint32_t filter, const std::function<void()>& change) {
    return Fires(key_, subtree, filter, change);
  }

  Key key_;
  Key everything_;
};

// Where the key exists, CreateKey just opens it and the value is the one change. For a missing
// key, such as the sibling in the cases below, the new key is a change as well.
void SetIn(const std::string& path) {
  Key k;
  ASSERT_EQ(CreateKey(path, &k), err::kSuccess);
  ASSERT_EQ(k.SetDword("v", 2), err::kSuccess);
}

void Make(const std::string& path) {
  Key k;
  ASSERT_EQ(CreateKey(path, &k), err::kSuccess);
}

TEST_F(NotifyTest, FiltersAndScope) {
  // Each case watches <base>\K, which has a subkey Sub with a value "old".
  using Change = std::function<void(const std::string& base)>;
  struct Case {
    const char* what;
    bool subtree;
    std::uint32_t filter;
    Change change;
    bool fires;
  };
  const Case cases[] = {
      {"own value, key only", false, kNotifyLastSet, [](auto& b) { SetIn(b + "\\K"); }, true},
      {"subkey's value, key only", false, kNotifyLastSet, [](auto& b) { SetIn(b + "\\K\\Sub"); }, false},
      {"subkey's value, subtree", true, kNotifyLastSet, [](auto& b) { SetIn(b + "\\K\\Sub"); }, true},
      {"own value, names only", false, kNotifyName, [](auto& b) { SetIn(b + "\\K"); }, false},
      {"new subkey, names", false, kNotifyName, [](auto& b) { Make(b + "\\K\\New"); }, true},
      {"new subkey, values only", false, kNotifyLastSet, [](auto& b) { Make(b + "\\K\\New"); }, false},
      {"deeper new key, key only", false, kNotifyName, [](auto& b) { Make(b + "\\K\\Sub\\Deep"); }, false},
      {"deeper new key, subtree", true, kNotifyName, [](auto& b) { Make(b + "\\K\\Sub\\Deep"); }, true},
      {"value deleted below, subtree", true, kNotifyLastSet,
       [](auto& b) {
         Key k;
         ASSERT_EQ(OpenKey(b + "\\K\\Sub", &k), err::kSuccess);
         ASSERT_EQ(k.DeleteValue("old"), err::kSuccess);
       },
       true},
      {"sibling's value, subtree", true, kNotifyAll, [](auto& b) { SetIn(b + "\\Other"); }, false},
      {"the key deleted", false, kNotifyLastSet,
       [](auto& b) {
         // Goes through the parent, since DeleteTree with an empty subpath would keep the key. The
         // watch fires although its filter asks for values only.
         Key k;
         ASSERT_EQ(OpenKey(b, &k), err::kSuccess);
         ASSERT_EQ(k.DeleteTree("K"), err::kSuccess);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A base of its own for each case, Case0, Case1 and so on, keeps the changes of one case away
    // from the keys of another.
    const std::string base = "Case" + std::to_string(n++);
    Key watched = Create(base + "\\K");
    ASSERT_EQ(Create(base + "\\K\\Sub").SetDword("old", 1), err::kSuccess);
    EXPECT_EQ(Fires(watched, c.subtree, c.filter, [&] { c.change(base); }), c.fires);
  }
}

TEST_F(NotifyTest, OneShotAndRearmedFromTheCallback) {
  std::atomic<int> once{0}, rearmed{0};
  ASSERT_EQ(key_.NotifyChange(false, kNotifyAll, [&] { ++once; }), err::kSuccess);
  // The lambda refers to `again` itself in order to arm it once more, so the variable has to live
  // until the last run.
  std::function<void()> again = [&] {
    // Arms again on the first run only, which makes two runs in all.
    if (++rearmed < 2) {
      EXPECT_EQ(key_.NotifyChange(false, kNotifyAll, again), err::kSuccess);
    }
  };
  ASSERT_EQ(key_.NotifyChange(false, kNotifyAll, again), err::kSuccess);
  ASSERT_EQ(key_.SetDword("a", 1), err::kSuccess);
  ASSERT_TRUE(WaitUntil([&] { return rearmed == 1; }, 5s));
  ASSERT_EQ(key_.SetDword("a", 2), err::kSuccess);  // the same data is a change too
  ASSERT_TRUE(WaitUntil([&] { return rearmed == 2; }, 5s));
  // A third change with nothing of the two left armed; once its probe has run, a callback that was
  // not one-shot would have shown up in the counts below.
  EXPECT_TRUE(Fires(false, kNotifyLastSet, [&] { ASSERT_EQ(key_.SetDword("a", 3), err::kSuccess); }));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(rearmed, 2);
}

TEST_F(NotifyTest, CloseCancelsAndWaitsForARunningCallback) {
  Key watched;
  // A second handle on the key of key_, so it can be closed while key_ goes on making changes.
  ASSERT_EQ(OpenKey("T\\K", &watched), err::kSuccess);
  std::atomic<bool> started{false}, finished{false};
  ASSERT_EQ(watched.NotifyChange(false, kNotifyAll,
                                 [&] {
                                   started = true;
                                   std::this_thread::sleep_for(200ms);
                                   finished = true;
                                 }),
            err::kSuccess);
  ASSERT_EQ(key_.SetDword("a", 1), err::kSuccess);
  // Makes sure that Close meets a callback that is already running and not one still waiting.
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }, 5s));
  watched.Close();
  // `finished` is set at the end of the 200 ms sleep, so finding it true right after Close shows
  // that Close waited.
  EXPECT_TRUE(finished);

  // A notification cancelled before its change never runs.
  std::atomic<int> cancelled{0};
  ASSERT_EQ(OpenKey("T\\K", &watched), err::kSuccess);
  ASSERT_EQ(watched.NotifyChange(false, kNotifyAll, [&] { ++cancelled; }), err::kSuccess);
  watched.Close();
  // The cancelled watch was armed before the two of Fires on the same key, so it would have run by
  // the time the probe did.
  EXPECT_TRUE(Fires(false, kNotifyLastSet, [&] { ASSERT_EQ(key_.SetDword("a", 2), err::kSuccess); }));
  EXPECT_EQ(cancelled, 0);
}

}  // namespace
}  // namespace kvt::registry
