/*
 * Checks the exact text of the exceptions and call stack reports, and that faults, throws and
 * failed allocations arrive as the expected exceptions. Small helpers build fault records and
 * render text, while a few non-inlined functions fault or throw at known places so that captured
 * frames can be compared with real addresses. The captured stack outlives the catch block and
 * carries over between steps, so the order of guarded calls, prints and clears within a test
 * matters.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "objectlayer/exception.h"

#if defined(__SANITIZE_ADDRESS__)
// One compiler announces the address sanitizer with a macro, another through __has_feature, so
// both are asked.
#define QOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOL_TEST_ASAN 1
#endif
#endif

namespace {

// The layout is spelled out here with its own blanks, so a changed indent in the library makes
// these tests fail.
const std::string kIndent = "\r\n" + std::string(26, ' ');
const std::string kStackIndent = "\r\n" + std::string(29, ' ');

std::string Described(const QOL::Generic& exception) {
  std::ostringstream out;
  exception.Describe(out);
  return out.str();
}

// Parameters are appended through the record's own counter, which relies on a new record starting
// at zero. There is no bounds check, so the list must fit the record's parameter array.
kvt::fault::Record RecordOf(std::uint32_t code, bool continuable, const void* address,
                            std::initializer_list<std::uintptr_t> parameters) {
  kvt::fault::Record record;
  record.code = code;
  record.continuable = continuable;
  record.address = address;
  for (std::uintptr_t p : parameters) record.parameters[record.parameter_count++] = p;
  return record;
}

TEST(Structured, EveryCodeHasItsText) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  // The last three codes have no text of their own and show the fallback, whose hexadecimal number
  // is not padded: 1 gives 0x1.
  const Case cases[] = {
      {0x80000001, "guard page"},
      {0x80000002, "data type misalignment"},
      {0x80000003, "debug breakpoint"},
      {0x80000004, "debug instruction step"},
      {0xC0000005, "access violation"},
      {0xC0000006, "page load error"},
      {0xC0000008, "invalid handle"},
      {0xC000001D, "illegal instruction"},
      {0xC0000025, "non-continuable exception"},
      {0xC0000026, "invalid dispostion"},
      {0xC000008C, "array bounds exceeded"},
      {0xC000008D, "denormal floating point operand"},
      {0xC000008E, "floating point division by zero"},
      {0xC000008F, "inexact floating point result"},
      {0xC0000090, "invalid floating point operation"},
      {0xC0000091, "floating point overflow"},
      {0xC0000092, "floating point stack over/underflow"},
      {0xC0000093, "floating point underflow"},
      {0xC0000094, "integer division by zero"},
      {0xC0000095, "integer overflow"},
      {0xC0000096, "priviledged instruction"},
      {0xC00000FD, "stack overflow"},
      {0xE0000001, "unknown (code 0xE0000001)"},
      {0xE06D7363, "unknown (code 0xE06D7363)"},
      {0x1, "unknown (code 0x1)"},
  };
  // A function's address serves as a real code address. The expected line uses AddressText as
  // well, so it matches wherever the program is loaded.
  const void* at = reinterpret_cast<const void*>(&RecordOf);
  const std::string at_line = kIndent + "at " + kvt::fault::AddressText(at);
  for (const Case& c : cases) {
    QOL::Structured continuable(RecordOf(c.code, true, at, {}));
    EXPECT_EQ(Described(continuable), std::string(c.text) + " exception (continuable)" + at_line) << c.text;
    QOL::Structured fatal(RecordOf(c.code, false, at, {}));
    EXPECT_EQ(Described(fatal), std::string(c.text) + " exception (non-continuable)" + at_line) << c.text;
  }
}

TEST(Structured, ParametersFollowTheAddressLine) {
  const void* at = reinterpret_cast<const void*>(0x401A2C);
  const std::string head = kIndent + "at " + kvt::fault::AddressText(at);
  struct Case {
    const char* what;
    kvt::fault::Record record;
    std::string tail;
  };
  // For an access violation the first parameter selects read (0) or write (1) and the second is
  // the address, padded to eight digits: 0xABCD gives 0000ABCD. Another code lists its parameters
  // raw, so six of them make a row of four and a row of two, each number followed by a blank.
  const Case cases[] = {
      {"read", RecordOf(0xC0000005, true, at, {0, 0xABCD}), kIndent + "attempting to read memory at address 0000ABCD"},
      {"write", RecordOf(0xC0000005, true, at, {1, 0x10}), kIndent + "attempting to write memory at address 00000010"},
      {"wide address", RecordOf(0xC0000005, true, at, {1, 0x7F0012345678}),
       kIndent + "attempting to write memory at address 7F0012345678"},
      {"others in rows of four", RecordOf(0xC0000006, true, at, {1, 0x10, 0xC0000185, 4, 5, 6}),
       kIndent + "Exception parameters follow:" + kIndent + "0x00000001 0x00000010 0xC0000185 0x00000004 " +
           kIndent + "0x00000005 0x00000006 "},
  };
  for (const Case& c : cases) {
    QOL::Structured exception(c.record);
    std::string text = Described(exception);
    // The comparison starts at the first indent, leaving out the code's text before it.
    EXPECT_EQ(text.substr(text.find(kIndent)), head + c.tail) << c.what;
  }
}

TEST(Assertion, DescribesExpressionLineAndFile) {
  QOL::Assertion assertion("!m_inCleanup", "ObjectLifetimeManager", 82);
  EXPECT_STREQ(assertion.what(), "assertion failure ( !m_inCleanup ) at line 82 in file \"ObjectLifetimeManager\"");
}

TEST(Generic, WhatIsCutTo1023CharactersInABufferOfItsOwn) {
  // The text before the expression takes 20 characters, so 1003 of the 2000 x's fit before the cut
  // at 1023.
  QOL::Assertion long_one(std::string(2000, 'x'), "Registry", 275);
  QOL::Assertion short_one("a", "Log", 118);
  const char* long_text = long_one.what();
  const char* short_text = short_one.what();
  EXPECT_EQ(std::strlen(long_text), 1023u);
  // Both pointers are taken before either text is checked, so a buffer shared between exceptions
  // would be noticed.
  EXPECT_NE(long_text, short_text);
  EXPECT_EQ(std::string(long_text).substr(0, 20), "assertion failure ( ");
  EXPECT_STREQ(short_text, "assertion failure ( a ) at line 118 in file \"Log\"");
}

// Volatile hides the value from the optimizer, which could otherwise drop or replace a store to a
// known bad address.
volatile std::uintptr_t g_low_address = 0x10;
const void* volatile g_caller = nullptr;
volatile int g_never = -1;

__attribute__((noinline)) void WriteToLowAddress() { *reinterpret_cast<volatile int*>(g_low_address) = 1; }

__attribute__((noinline)) void ThrowHere() {
  // The return address lies in the caller just after the call, which is what a stack walk reports
  // as the second frame. Inlining would make it belong to another function.
  g_caller = __builtin_return_address(0);
  throw std::runtime_error("thrown here");
}

__attribute__((noinline)) int ThrowFromDepth(int depth) {
  // The volatile local and the addition after the recursive call keep the recursion from being
  // turned into a loop, so each depth has a frame of its own.
  volatile int here = depth;
  if (depth == 0) {
    // The value is -1, so this throws, but the compiler cannot know it and must keep the normal
    // return path.
    if (g_never != 0) ThrowHere();
    return 0;
  }
  return ThrowFromDepth(depth - 1) + here;
}

std::string CallStackText() {
  std::ostringstream out;
  QOL::PrintCallStack(out);
  return out.str();
}

TEST(GuardedCall, AWriteToAddress0x10BecomesAnAccessViolation) {
  // Without the translator in force the fault would not become an exception and the handler below
  // would not be reached.
  QOL::ScopedSeTranslator translator;
  try {
    QOL::GuardedCall(&WriteToLowAddress);
    FAIL() << "no fault";
  } catch (const QOL::Structured& fault) {
    EXPECT_EQ(fault.Code(), 0xC0000005u);
    const std::string what = fault.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(what.rfind("access violation exception (continuable)" + kIndent + "at 0x", 0), 0u) << what;
    EXPECT_NE(what.find(kvt::fault::AddressText(fault.Address())), std::string::npos) << what;
    const std::string tail = kIndent + "attempting to write memory at address 00000010";
    EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
    EXPECT_EQ(CallStackText().rfind(kIndent + "Call Stack:" + kStackIndent + "0x", 0), 0u);
  }
}

TEST(GuardedCall, AThrowRecordsItsStackFromTheThrower) {
  try {
    QOL::GuardedCall(&ThrowHere);
    FAIL() << "no throw";
  } catch (const std::runtime_error&) {
  }
  // The guard leaves the stack captured after the handler has ended, until it is cleared or
  // another guarded call begins.
  const kvt::fault::CallStack& stack = kvt::fault::CapturedStack();
  ASSERT_GE(stack.count, 2u);
  // No frame of the throw machinery: the first is in the thrower's module,
  // the second where the thrower was called.
  Dl_info first{}, thrower{};
  ASSERT_NE(dladdr(stack.frames[0], &first), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ThrowHere), &thrower), 0);
  EXPECT_STREQ(first.dli_fname, thrower.dli_fname);
  EXPECT_EQ(stack.frames[1], g_caller);
  EXPECT_NE(CallStackText().find(kStackIndent + kvt::fault::AddressText(stack.frames[0])), std::string::npos);
}

TEST(GuardedCall, ADeepStackPrintsFortyFramesAndTheLimitLine) {
  // Depths 60 down to 0 make 61 frames of the recursion alone, more than the capture holds.
  EXPECT_THROW(QOL::GuardedCall([] { return ThrowFromDepth(60); }), std::runtime_error);
  const std::string text = CallStackText();
  std::size_t lines = 0;
  for (std::size_t at = text.find(kStackIndent); at != std::string::npos; at = text.find(kStackIndent, at + 1))
    ++lines;
  // Forty frames and the limit line. The heading is not counted because its indent has three
  // blanks fewer.
  EXPECT_EQ(lines, 41u);
  const std::string limit = kStackIndent + "--- reached stack walker limit ---";
  EXPECT_EQ(text.substr(text.size() - limit.size()), limit);
}

TEST(GuardedCall, GivesTheResultAndLeavesNoStackWhenNothingThrows) {
  // This leaves a stack behind on purpose, so that the next guarded call has something to clear.
  EXPECT_THROW(QOL::GuardedCall(&ThrowHere), std::runtime_error);
  EXPECT_FALSE(CallStackText().empty());
  EXPECT_EQ(QOL::GuardedCall([] { return 42; }), 42);
  EXPECT_EQ(CallStackText(), "");
  // A throw that the body catches itself leaves the guard no stack either,
  // or a later report would print it under another exception.
  auto catches_its_own = [] {
    try {
      ThrowHere();
    } catch (const std::runtime_error&) {
    }
  };
  // A body without a result and one with a result take different branches of GuardedCall, so both
  // are tried.
  QOL::GuardedCall(catches_its_own);
  EXPECT_EQ(CallStackText(), "");
  EXPECT_EQ(QOL::GuardedCall([&] {
              catches_its_own();
              return 7;
            }),
            7);
  EXPECT_EQ(CallStackText(), "");
}

TEST(CallStack, NothingIsPrintedAfterItIsCleared) {
  EXPECT_THROW(QOL::GuardedCall(&ThrowHere), std::runtime_error);
  QOL::ClearCallStack();
  EXPECT_EQ(CallStackText(), "");
}

TEST(CaughtExceptionReport, NamesTheCallerAndForgetsTheStack) {
  try {
    QOL::GuardedCall([] { throw QOL::Assertion("x > 0", "Registry", 12); });
  } catch (const std::exception& caught) {
    std::ostringstream out;
    out << QOL::CaughtExceptionReport("Registry", caught);
    const std::string head = "Registry:: Caught assertion failure ( x > 0 ) at line 12 in file \"Registry\"";
    EXPECT_EQ(out.str().rfind(head + kIndent + "Call Stack:", 0), 0u) << out.str();
  }
  // Printing the report has already cleared the stack, so the second report below ends after the
  // exception's text.
  EXPECT_EQ(CallStackText(), "");
  std::ostringstream again;
  // The report keeps a reference to the temporary exception, which lives until the end of this
  // statement, so it must be printed here.
  again << QOL::CaughtExceptionReport("Registry", std::runtime_error("plain"));
  EXPECT_EQ(again.str(), "Registry:: Caught plain");
}

TEST(ScopedNewHandler, AnAllocationThatCannotBeMetThrowsBadAllocation) {
#ifdef QOL_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator reports the failure itself";
#else
  std::new_handler before = std::get_new_handler();
  {
    QOL::ScopedNewHandler handler;
    EXPECT_NE(std::get_new_handler(), before);
    try {
      // 2 to the power 62 bytes exceeds what the address space can offer, so the request fails at
      // once without using up memory, and the handler runs.
      void* p = ::operator new(std::size_t{1} << 62);
      ::operator delete(p);
      FAIL() << "the allocation was met";
    } catch (const std::bad_alloc& failure) {
      EXPECT_STREQ(failure.what(), "bad allocation");
    }
  }
  // Checked after the inner scope, once the guard's destructor has put the earlier handler back.
  EXPECT_EQ(std::get_new_handler(), before);
#endif
}

}  // namespace
