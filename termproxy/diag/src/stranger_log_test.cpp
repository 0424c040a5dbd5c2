#include "termproxy/diag/stranger_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace kvt::vorx {
namespace {

// 10.7.0.66 at a port.
sockaddr_in Stranger(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_addr.s_addr = htonl(0x0A070042);
  a.sin_port = htons(port);
  return a;
}

TEST(LineLimit, FirstFewPerKindThenOneCountPerSenderAtMostOnceAMinute) {
  LineLimit limit;
  const std::uint64_t sender = LineLimit::SenderKey(Stranger(40000));
  EXPECT_EQ(sender, LineLimit::SenderKey(Stranger(40001)));  // one host, whatever its port
  int written = 0;
  std::vector<std::uint64_t> reports;
  auto feed = [&](std::string_view text, std::uint64_t now) {
    const LineLimit::Verdict v = limit.Admit(sender, LineLimit::KindOf(text), now);
    written += v.write;
    if (v.report) reports.push_back(v.report);
  };
  // Two kinds: each passes three times, whatever its numbers.
  for (int i = 0; i < 10000; ++i) {
    feed("~RUDP: Received runt packet (size = 3) from socket: 7\r\n", 1000 + i);
    feed("~RUDP: Ack received from unknown client at 10.7.0.66:40000\r\n", 1000 + i);
  }
  EXPECT_EQ(written, 6);
  EXPECT_TRUE(reports.empty());  // the first suppression was less than a minute ago
  feed("~RUDP: Received runt packet (size = 3) from socket: 7\r\n", 62000);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], 19995u);
  feed("~RUDP: Received runt packet (size = 3) from socket: 7\r\n", 62001);
  feed("~RUDP: Received runt packet (size = 3) from socket: 7\r\n", 120000);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(limit.TakeCounts(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{sender, 2}}));
  EXPECT_TRUE(limit.TakeCounts().empty());
  EXPECT_EQ(written, 6);
}

TEST(LineLimit, KindsAreTheTextsBeginningWithoutItsNumbers) {
  EXPECT_EQ(LineLimit::KindOf("~RUDP: 10.7.0.66 / 40000 has reset.\r\n"), "~RUDP: #.#.#.# / # has reset.\r\n");
  EXPECT_NE(LineLimit::KindOf("~RUDP: 92 idle peers aged out.\r\n"),
            LineLimit::KindOf("~RUDP: 1.2.3.4 / 5 has reset.\r\n"));
  EXPECT_EQ(LineLimit::KindOf("at [10.7.0.66]\r\n\r\n"), "at [#.#.#.#]\r\n\r\n");
  // The bytes at the end of an acknowledgement line do not make kinds of their own.
  EXPECT_EQ(LineLimit::KindOf("~RUDP: Ack received from unknown client at 1.2.3.4:5, Sequence 77: len: 6 data: 4d"),
            LineLimit::KindOf("~RUDP: Ack received from unknown client at 1.2.3.4:5, Sequence 9: len: 6 data: ab"));
  EXPECT_EQ(LineLimit::KindOf("\r\n***VORX is receiving straight UDP msg from IP set "),
            "\r\n***VORX is receiving straight UDP msg from IP set ");
}

// Fresh ports cannot each buy a few lines: past the table's size new
// senders share one entry, until quiet senders make room.
TEST(LineLimit, SendersPastTheTableShareOneEntry) {
  LineLimit limit({.first = 2, .report_ms = 60000, .senders = 4});
  int written = 0;
  for (std::uint16_t port = 1; port <= 100; ++port) {
    const LineLimit::Verdict v = limit.Admit(port, "has reset", 10);
    written += v.write;
    if (port > 4) {
      EXPECT_EQ(v.sender, LineLimit::kOtherSenders);
    }
  }
  EXPECT_EQ(written, 4 + 2);
  const auto counts = limit.TakeCounts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0], (std::pair<std::uint64_t, std::uint64_t>{LineLimit::kOtherSenders, 94}));
  // A minute later the quiet senders have gone and a new one has its own entry.
  EXPECT_EQ(limit.Admit(500, "has reset", 60010).sender, 500u);
}

}  // namespace
}  // namespace kvt::vorx
