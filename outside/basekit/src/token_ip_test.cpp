/*
 * Pins down the edge cases of the small helper types: token splitting, IPv4 addresses and masks,
 * hex conversion, flags, packed error codes, in-place strings and array copies. Most checks pair
 * an accepted input with a close neighbour that must be refused or give another result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/basekit.h"

namespace {

// first() restarts the walk and next() continues it, with null marking the end. Empty tokens are
// not null, so they are collected too.
std::vector<std::string> Tokens(TokenList& list) {
  std::vector<std::string> out;
  for (const char* t = list.first(); t != nullptr; t = list.next()) out.push_back(t);
  return out;
}

TEST(TokenList, KeepsEmptyItemsAndSplitsAtAnySeparator) {
  // Each separator ends a token, so "a,,b," gives four tokens with the last one empty, while empty
  // or null text gives none.
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"", ",", {}},
      {nullptr, ",", {}},
      {"1:IP-LAN1|2", ":|", {"1", "IP-LAN1", "2"}},
      {"10.0.0.1  10.0.0.2", " ", {"10.0.0.1", "", "10.0.0.2"}},
  };
  for (auto& c : cases) {
    TokenList list(c.text, c.separators);
    EXPECT_EQ(Tokens(list), c.tokens) << (c.text ? c.text : "(null)");
    // The count must agree with the walk, empty tokens included.
    EXPECT_EQ(list.getTokenCount(), static_cast<int>(c.tokens.size()));
  }
  TokenList list("Descr,ServiceStatus");
  // Matching ignores case but needs the whole token, so "Service" does not match "ServiceStatus".
  EXPECT_TRUE(list.hasMatch("servicestatus"));
  EXPECT_FALSE(list.hasMatch("Service"));
  EXPECT_STREQ(list[1], "ServiceStatus");
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(list[-1], nullptr);
  list.first();
  // The position is already past the token that first() returned.
  EXPECT_EQ(list.getCurPosition(), 1);
  TokenList empty;
  EXPECT_EQ(empty.getTokenCount(), 0);
  empty.setBuf("x,y");
  EXPECT_EQ(empty.getTokenCount(), 2);
}

TEST(IpAddress, ParsesChecksAndComputesSubnets) {
  // Leading zeros do not mean octal: "010" is ten.
  IpAddress a("010.001.002.003");
  ASSERT_TRUE(a.isOk());
  EXPECT_STREQ(a, "10.1.2.3");
  EXPECT_EQ(a.getAddrAsHostDWord(), 0x0A010203u);
  for (const char* bad : {"10.1.2", "10.1.2.256", "1.2.3.4 ", "a.b.c.d", ""}) EXPECT_FALSE(IpAddress(bad).isOk()) << bad;
  EXPECT_FALSE(IpAddress(static_cast<const char*>(nullptr)).isOk());
  // The second argument asks for a netmask: the one bits must be contiguous from the top, and zero
  // is refused.
  EXPECT_TRUE(IpAddress("255.255.255.0", true).isOk());
  EXPECT_FALSE(IpAddress("255.0.255.0", true).isOk());
  EXPECT_FALSE(IpAddress("0.0.0.0", true).isOk());
  EXPECT_FALSE(IpAddress(0xFFFF00FFu, true).isOk());

  IpAddress mask("255.255.255.0", true);
  EXPECT_STREQ(IpAddress("192.168.7.99").subnetBase(mask), "192.168.7.0");
  EXPECT_STREQ(IpAddress("192.168.7.99").subnetTop(mask), "192.168.7.255");
  // A /24 mask leaves 8 host bits, hence 256 addresses.
  EXPECT_EQ(mask.addrInSubnet(), 256);
  // The full range is 2^32, which does not fit in 32 bits.
  EXPECT_EQ(IpAddress("0.0.0.0").addrInSubnet(), 1LL << 32);
  // The difference is the argument minus the object: 260 - 250 = 10 within 10.0.0.0.
  EXPECT_EQ(IpAddress("10.0.0.250").addrDiff(IpAddress("10.0.1.4")), 10);
  EXPECT_EQ(IpAddress("10.0.1.4").addrDiff(IpAddress("10.0.0.250")), -10);
  IpAddress b("10.0.0.255");
  // The step carries into the next octet.
  ++b;
  EXPECT_STREQ(b, "10.0.1.0");
  --b;
  EXPECT_STREQ(b.addrAdd(2), "10.0.1.1");
  EXPECT_EQ(IpAddress("10.0.0.1").compare(IpAddress("10.0.0.1")), 0);
  // Compared as numbers; as text, "9" would sort after "10".
  EXPECT_LT(IpAddress("9.0.0.1").compare(IpAddress("10.0.0.1")), 0);
}

TEST(Hex, RoundTripsAndRefusesOddOrForeignText) {
  const unsigned char bytes[] = {0x00, 0x1A, 0xFF};
  // Three bytes need six digits and a terminator. The returned count leaves the terminator out,
  // but a buffer of 6 is still refused.
  char text[7];
  ASSERT_EQ(bin2Str(bytes, sizeof bytes, text, sizeof text), 6);
  EXPECT_STREQ(text, "001AFF");
  EXPECT_LT(bin2Str(bytes, sizeof bytes, text, 6), 0);
  unsigned char back[3];
  // Lower-case digits are accepted on input, although output is upper case.
  ASSERT_EQ(str2Bin("001aFF", back, sizeof back), 3);
  EXPECT_EQ(std::vector<unsigned char>(back, back + 3), std::vector<unsigned char>(bytes, bytes + 3));
  EXPECT_LT(str2Bin("ABC", back, sizeof back), 0);
  EXPECT_LT(str2Bin("zz", back, sizeof back), 0);
  // Four bytes do not fit into three.
  EXPECT_LT(str2Bin("00112233", back, sizeof back), 0);
}

TEST(SmallHelpers, FlagsAlphanumericsAndErrorCodes) {
  FlaggedObject f;
  // With no flags asked for, "all" holds and "any" gives 0.
  EXPECT_TRUE(f.isAllFlagSet(0));
  EXPECT_EQ(f.isAnyFlagSet(0), 0);
  f.setFlag(0x5);
  EXPECT_TRUE(f.isAllFlagSet(0x4));
  // 0x6 is 0x4 and 0x2, and only 0x4 is set. The "any" form returns the bits in common, not just
  // true.
  EXPECT_FALSE(f.isAllFlagSet(0x6));
  EXPECT_EQ(f.isAnyFlagSet(0x6), 0x4);
  f.resetFlag(0x1);
  EXPECT_EQ(f.getFlags(), 0x4);

  EXPECT_TRUE(isAlphaNumeric("abc123", 0));
  EXPECT_FALSE(isAlphaNumeric("abc 123", 0));
  // A second argument of 1 also allows spaces, but not the hyphen below.
  EXPECT_TRUE(isAlphaNumeric("abc 123", 1));
  EXPECT_FALSE(isAlphaNumeric("a-b", 1));

  // The bytes after 0xF8 are module 5, category 6 and code 32, which is 0x20.
  EXPECT_EQ(static_cast<unsigned>(ZDR_ERR(5, 6, 32)), 0xF8050620u);
  EXPECT_EQ(static_cast<unsigned>(ZDR_ERR(5, 4, 59)), 0xF805043Bu);
  // Only the low 8 bits of the code are kept, so 0x1FF cannot spill into the category.
  EXPECT_EQ(static_cast<unsigned>(ZDR_ERR(5, 4, 0x1FF)), 0xF80504FFu);
  EXPECT_EQ(ZDR_ERR_ERRCODE(0xF8050620u), 6);
  // The category is derived from the system error: 2 maps to category 6, while 5 maps to 7 below.
  EXPECT_EQ(static_cast<unsigned>(ZDR_ERR_MAP_SYSERROR(2, 5, 1)), 0xF8050601u);
  EXPECT_EQ(static_cast<unsigned>(ZDR_ERR_MAP_SYSERROR(5, 13, 5)), 0xF80D0705u);

  char text[16] = "abc";
  // Works directly in the caller's array, which must have room for what is appended; the changes
  // are read back through text.
  StrLite s(text);
  s += "Def";
  s.upper();
  EXPECT_STREQ(text, "ABCDEF");
  EXPECT_TRUE(s == "ABCDEF");
  EXPECT_EQ(s.strrchr('D'), text + 3);
  EXPECT_EQ(s.len(), 6u);
}

// Shows the members a copy must carry over.
struct CountedArray : GenericArray {
  CountedArray(std::int32_t capacity, std::int32_t entries) : GenericArray(capacity) {
    setEntries(entries);
    // Gives the members distinct values, so a copy that drops or swaps one shows up. Indexes 2 and
    // 3 are left as the constructor and setEntries made them.
    for (int i : {0, 1, 4, 5, 6}) members_[i] = 100 + i;
  }
  std::int32_t Capacity() const { return capacity(); }
  std::vector<std::int32_t> Members() const { return {members_, members_ + 7}; }
};

TEST(SmallHelpers, ArrayCopiesHoldTheSameSevenMembers) {
  const CountedArray a(12, 3);
  const CountedArray copied(a);
  // Starts with capacity and entries of 0, so the values checked below can only come from the
  // assignment.
  CountedArray assigned(0, 0);
  // The cast calls the base class's assignment directly.
  static_cast<GenericArray&>(assigned) = a;
  for (const CountedArray* other : std::vector<const CountedArray*>{&copied, &assigned}) {
    EXPECT_EQ(other->Members(), a.Members());
    EXPECT_EQ(other->Capacity(), 12);
    EXPECT_EQ(other->entries(), 3);
  }
}

}  // namespace
