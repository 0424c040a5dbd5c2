/*
 * Runs trace calls against a temporary root and compares the whole log text, so line order, the
 * leading process id and each argument's formatting must all match exactly.
 */
#include "outside/tracekit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testsupport/temp_root.h"

namespace {

using kvt::testsupport::ReadFile;
using kvt::testsupport::TempRoot;

std::string Pid() { return std::to_string(::getpid()); }

TEST(Tracekit, ScopeShowsArgumentsAtOpenAndTheFinalResultAtClose) {
  TempRoot root;
  TraceScope scope{};
  int result = 1;
  // The `*` in the format uses up its argument but logs only `***`, so "secret" stays out of the
  // file.
  ASSERT_EQ(tkOpenScopeWithResult(&scope, &result, 2, 17, "s*dx", "DHCP-LAN1", "secret", -4, 0x1000u), &scope);
  // Changed after the open: the close line shows this value, read through the pointer given at
  // open, as signed decimal and hex.
  result = static_cast<int>(0xF805043Bu);
  tkCloseScope(&scope);
  EXPECT_EQ(ReadFile(root.logs() / "tracekit.log"),
            Pid() + " 2 open 17 result=1 \"DHCP-LAN1\" *** -4 0x00001000\n" + Pid() +
                " 2 close 17 result=-133888965 (0xF805043B)\n");
}

TEST(Tracekit, EventsEscapeTextsAndScopesWithoutResultShowNone) {
  TempRoot root;
  const std::string sink = (root.path() / "sink.txt").string();
  ::setenv("KVT_TRACE_FILE", sink.c_str(), 1);
  TraceScope scope{};
  tkOpenScope(&scope, 12, 3, "s", nullptr);
  // The newline must come out as `\x0A`, or the text could forge a second log line.
  tkTraceEvent(12, 9, "sd", "a\"b\nfake line\\", 7);
  tkCloseScope(&scope);
  ::unsetenv("KVT_TRACE_FILE");
  EXPECT_EQ(ReadFile(sink), Pid() + " 12 open 3 (null)\n" + Pid() + " 12 event 9 \"a\\\"b\\x0Afake line\\\\\" 7\n" +
                                Pid() + " 12 close 3\n");
}

}  // namespace
