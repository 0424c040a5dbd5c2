/*
 * Runs the block and list conversions on literal inputs, covering cut-off blocks, refused entries
 * and the exact bytes of a packed list.
 */
#include "netkit/value_blocks.h"

#include <gtest/gtest.h>

#include "outside/basekit.h"

namespace {

using netkit::FormatStoredList;
using netkit::MultiSzEntries;

TEST(NetkitValueBlocks, MultiStringsEndAtTheFirstEmptyTextOrTheBlock) {
  const char block[] = "\\Device\\E100B1\0NdisWan4\0\0ignored\0";
  EXPECT_EQ(MultiSzEntries(block, sizeof block), (std::vector<std::string>{"\\Device\\E100B1", "NdisWan4"}));
  // With no closing NUL the last entry runs to the end of the block.
  const char unterminated[] = {'a', '\0', 'b', 'c'};
  EXPECT_EQ(MultiSzEntries(unterminated, sizeof unterminated), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(MultiSzEntries(block, 0).empty());
  EXPECT_EQ(netkit::BoundAdapterName("\\Device\\E100B1"), "E100B1");
  EXPECT_EQ(netkit::BoundAdapterName("E100B1"), "E100B1");
}

TEST(NetkitValueBlocks, StoredListsShowInPlainDecimalAndStopAtABadEntry) {
  std::string text;
  // Leading zeros must not switch an octet to octal: 010 is shown as 10.
  EXPECT_EQ(FormatStoredList({"010.001.002.003", "192.168.0.1"}, false, &text), 1);
  EXPECT_EQ(text, "10.1.2.3 192.168.0.1");
  EXPECT_EQ(FormatStoredList({"255.255.255.0", "0.0.0.0"}, true, &text), 1);
  EXPECT_EQ(text, "255.255.255.0 0.0.0.0");
  EXPECT_EQ(FormatStoredList({"10.0.0.1", "10.0.0", "10.0.0.3"}, false, &text), ZDR_ERR(13, 5, 4));
  EXPECT_EQ(text, "10.0.0.1");
  EXPECT_EQ(FormatStoredList({"255.0.255.0"}, true, &text), ZDR_ERR(13, 5, 4));
  // The 19 bytes are two 8-character addresses with a NUL each, plus the closing NUL. The literal
  // is split because \010 would read as one octal escape.
  EXPECT_EQ(netkit::StoredListFromText("  10.0.0.1   10.0.0.2 "), std::string("10.0.0.1\0" "10.0.0.2\0\0", 19));
  EXPECT_EQ(netkit::StoredListFromText(""), std::string("\0", 1));
}

}  // namespace
