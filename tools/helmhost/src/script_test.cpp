/*
 * Checks the script parser and the buffer quoting through their public functions, without loading
 * a library. One test reads well-formed lines and compares the resulting fields, one feeds lines
 * that must fail with a message, and one compares quoted bytes with the expected text.
 */
#include <gtest/gtest.h>

#include <string>

#include "helmhost/script.h"

namespace {

using kvt::helmhost::Arg;
using kvt::helmhost::Line;
using kvt::helmhost::ParseLine;

TEST(HelmhostScript, ParsesEveryArgumentKind) {
  Line line;
  std::string error;
  ASSERT_TRUE(ParseLine(R"(call NETKIT setIPAddrAtIndex IP-LAN1 0x10 "10.0.0.1 x" buf="a \"b\"" int=-3 null)",
                        &line, &error))
      << error;
  EXPECT_EQ(line.verb, Line::kCall);
  EXPECT_EQ(line.library, "NETKIT");
  EXPECT_EQ(line.names, std::vector<std::string>{"setIPAddrAtIndex"});
  ASSERT_EQ(line.args.size(), 6u);
  EXPECT_EQ(line.args[0].kind, Arg::kText);
  EXPECT_EQ(line.args[0].text, "IP-LAN1");
  EXPECT_EQ(line.args[1].kind, Arg::kInt);
  // The 0x prefix selects base 16, so 0x10 arrives as 16.
  EXPECT_EQ(line.args[1].number, 16);
  EXPECT_EQ(line.args[2].text, "10.0.0.1 x");
  EXPECT_EQ(line.args[3].kind, Arg::kBuffer);
  EXPECT_EQ(line.args[3].text, "a \"b\"");
  EXPECT_EQ(line.args[4].kind, Arg::kIntCell);
  EXPECT_EQ(line.args[4].number, -3);
  EXPECT_EQ(line.args[5].kind, Arg::kNull);

  ASSERT_TRUE(ParseLine("text ZDRSTRINGS getZDRStr \"5\" buf=hex:00FF", &line, &error)) << error;
  EXPECT_EQ(line.args[0].kind, Arg::kText);
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(line.args[1].text, std::string("\0\xFF", 2));

  // The same Line is reused on purpose: the verb left by the text line above has to be gone
  // afterwards.
  ASSERT_TRUE(ParseLine("   # a comment", &line, &error));
  EXPECT_EQ(line.verb, Line::kNone);
  ASSERT_TRUE(ParseLine("", &line, &error));
  EXPECT_EQ(line.verb, Line::kNone);
}

TEST(HelmhostScript, RefusesWhatIsNoCall) {
  // One entry, the oversized number, is accepted; it sits here to mark the border and is handled
  // separately in the loop.
  for (const char* bad : {"run NETKIT x", "call ../evil f", "call /lib/x f", "call NETKIT", "load NETKIT extra",
                          "call L f \"open", "call L f buf buf", "call L f 1 2 3 4 5 6 7", "call L f buf=hex:0",
                          "call L f int=x", "call L f 99999999999"}) {
    Line line;
    std::string error;
    if (std::string(bad) == "call L f 99999999999") {
      // Too large for an int: taken as the text it is.
      ASSERT_TRUE(ParseLine(bad, &line, &error));
      EXPECT_EQ(line.args[0].kind, Arg::kText);
      continue;
    }
    EXPECT_FALSE(ParseLine(bad, &line, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(HelmhostScript, QuotesBuffersUpToTheirLastByte) {
  // The zero after eth0 and the two after lo lie before the last non-zero byte 0x01 and are kept;
  // the final three are dropped.
  const unsigned char data[] = {'e', 't', 'h', '0', 0, 'l', 'o', 0, 0, '"', 0x01, 0, 0, 0};
  EXPECT_EQ(kvt::helmhost::QuoteBuffer(data, sizeof data), R"("eth0\0lo\0\0\"\x01")");
  EXPECT_EQ(kvt::helmhost::QuoteBuffer(data, 0), "\"\"");
}

}  // namespace
