/*
 * Exercises the registry functions through their public forms, with a RegistryRoot object alive
 * for the length of each test. One test writes values of several types, reads them back and
 * provokes the error categories; the other builds a small tree, walks its subkeys and deletes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/basekit.h"
#include "testsupport/registry_root.h"

namespace {

constexpr RegRoot kHklm = RegRoot::LocalMachine;
constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\e1000\\Parameters\\Tcpip";

// Error results are negative ints, so they are cast to unsigned before the category is extracted.
int Category(int rc) { return ZDR_ERR_ERRCODE(static_cast<unsigned>(rc)); }

TEST(BasekitRegistry, ReadsAndWritesEveryKindAndReportsMissingAsNotFound) {
  kvt::testsupport::RegistryRoot root;
  char text[64];
  int number = 0;
  // Nothing has been written yet, so the key itself is missing and the open reports it.
  EXPECT_EQ(Category(getRegStrVal(kHklm, kKey, "Domain", text, sizeof text)), kZdrCategoryNotFound);
  ASSERT_EQ(setRegStrVal(kHklm, kKey, "Domain", "kvt.local"), 1);
  ASSERT_EQ(setRegIntVal(kHklm, kKey, "EnableDHCP", -1), 1);
  // Two 9-byte strings plus the literal's own terminator make 19 bytes, which gives the double
  // null that ends a multi-string.
  const char multi[] = "10.0.0.1\0" "10.0.0.2\0";
  ASSERT_EQ(setRegBinVal(kHklm, kKey, "IPAddress", multi, sizeof multi, kvt::registry::kMultiSz), 1);

  // The lower-case name finds the value stored as "Domain", so lookup ignores case.
  ASSERT_EQ(getRegStrVal(kHklm, kKey, "domain", text, sizeof text), 1);
  EXPECT_STREQ(text, "kvt.local");
  // "kvt.local" has 9 characters and needs 10 bytes with its terminator.
  EXPECT_EQ(Category(getRegStrVal(kHklm, kKey, "Domain", text, 9)), kZdrCategorySystem);
  EXPECT_EQ(Category(getRegStrVal(kHklm, kKey, "Missing", text, sizeof text)), kZdrCategoryNotFound);
  ASSERT_EQ(getRegIntVal(kHklm, kKey, "EnableDHCP", &number), 1);
  EXPECT_EQ(number, -1);
  // The value exists but holds a string, so reading it as a number is a system error and not "not
  // found".
  EXPECT_EQ(Category(getRegIntVal(kHklm, kKey, "Domain", &number)), kZdrCategorySystem);

  REG_VALINFO info;
  ASSERT_EQ(getRegValInfo(kHklm, kKey, "IPAddress", &info), 1);
  EXPECT_EQ(info.type, kvt::registry::kMultiSz);
  EXPECT_EQ(info.size, sizeof multi);
  std::vector<char> bytes(info.size);
  // One byte short on purpose: the failed call sets size to 19, and the next read uses that as its
  // capacity.
  std::size_t size = bytes.size() - 1;
  EXPECT_EQ(Category(getRegBinVal(kHklm, kKey, "IPAddress", bytes.data(), &size)), kZdrCategorySystem);
  EXPECT_EQ(size, sizeof multi);
  ASSERT_EQ(getRegBinVal(kHklm, kKey, "IPAddress", bytes.data(), &size), 1);
  EXPECT_EQ(std::string(bytes.data(), size), std::string(multi, sizeof multi));

  ASSERT_EQ(delRegVal(kHklm, kKey, "Domain"), 1);
  EXPECT_EQ(Category(getRegValInfo(kHklm, kKey, "Domain", &info)), kZdrCategoryNotFound);
}

TEST(BasekitRegistry, WalksSubkeysInOrderUntilTheCallbackStopsAndDeletesTrees) {
  kvt::testsupport::RegistryRoot root;
  const std::string cards = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
  // Created out of order, so the walk below shows text order: "1", "10", "2".
  for (const char* card : {"2", "10", "1"}) {
    ASSERT_EQ(setRegStrVal(kHklm, (cards + "\\" + card).c_str(), "ServiceName", card), 1);
  }
  RegKey key;
  ASSERT_EQ(openRegKey(kHklm, cards.c_str(), &key, false), 1);
  struct Walk {
    std::vector<std::string> seen;
  } walk;
  auto collect = [](const char* name, void* context) {
    auto* w = static_cast<Walk*>(context);
    w->seen.push_back(name);
    // Stops at the second name, so "2" is never seen.
    return w->seen.size() == 2 ? 1 : 0;
  };
  ASSERT_EQ(firstSubKey(key, collect, &walk), 1);
  EXPECT_EQ(walk.seen, (std::vector<std::string>{"1", "10"}));

  ASSERT_EQ(delRegKey(kHklm, cards.c_str()), 1);
  RegKey gone;
  EXPECT_EQ(Category(openRegKey(kHklm, cards.c_str(), &gone, false)), kZdrCategoryNotFound);
  EXPECT_EQ(Category(delRegKey(kHklm, cards.c_str())), kZdrCategoryNotFound);
}

}  // namespace
