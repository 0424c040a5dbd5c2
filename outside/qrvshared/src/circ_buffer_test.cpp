/*
 * Exercises the circular buffer through its public calls only, from exact fits and wrapping to
 * short read buffers and bad arguments. The fixture owns one buffer per test: Make creates it, Add
 * and Take move whole records through it, and TearDown destroys it. Records carry a counting byte
 * pattern, so a lost, shifted or reordered byte shows up when contents are compared. The last test
 * checks a long random run against a plain queue.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "outside/qrvshared.h"

namespace {

class CircBufferTest : public ::testing::Test {
 protected:
  void Make(std::uint32_t size) { ASSERT_EQ(QrvCircBufferCreate(size, &handle_), 0u); }
  void TearDown() override {
    // Still 0 when the test made no buffer or the creation failed, so there is nothing to destroy.
    if (handle_ != 0) {
      EXPECT_EQ(QrvCircBufferDestroy(handle_), 0u);
    }
  }
  kvt::err::Code Add(const std::vector<std::uint8_t>& record) {
    return QrvCircBufferAdd(handle_, record.data(), static_cast<std::uint32_t>(record.size()));
  }
  // Removes the oldest record. The 4096 bytes are enough for the records these tests add.
  std::vector<std::uint8_t> Take(kvt::err::Code* rc = nullptr) {
    std::vector<std::uint8_t> out(4096);
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    kvt::err::Code result = QrvCircBufferRead(handle_, out.data(), &length, true);
    if (rc) *rc = result;
    // After a failure the result is empty, which no stored record can be, since Add refuses length
    // 0.
    out.resize(result == 0 ? length : 0);
    return out;
  }
  // Bytes count up from `first` and wrap after 255: size 3 from 254 gives 254, 255, 0.
  static std::vector<std::uint8_t> Record(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> r(size);
    for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(first + i);
    return r;
  }
  QrvHandle handle_ = 0;
};

TEST_F(CircBufferTest, EmptyFullAndExactFit) {
  Make(100);
  kvt::err::Code rc = 0;
  Take(&rc);
  EXPECT_EQ(rc, kQrvCircBufferEmpty);
  std::uint8_t byte = 0;
  std::uint32_t length = 1;
  EXPECT_EQ(QrvCircBufferRead(handle_, &byte, &length, false), kQrvCircBufferEmpty);

  EXPECT_EQ(Add(Record(60, 1)), 0u);
  EXPECT_EQ(Add(Record(41, 2)), kQrvCircBufferFull);  // one byte too many
  EXPECT_EQ(Add(Record(40, 3)), 0u);                  // exactly full
  EXPECT_EQ(Add(Record(1, 4)), kQrvCircBufferFull);
  // Reading back after the refused adds shows that these left neither bytes nor lengths behind.
  EXPECT_EQ(Take(), Record(60, 1));
  EXPECT_EQ(Take(), Record(40, 3));
  Take(&rc);
  EXPECT_EQ(rc, kQrvCircBufferEmpty);
  EXPECT_EQ(Add(Record(100, 5)), 0u);  // the whole ring, across its end
  EXPECT_EQ(Take(), Record(100, 5));
}

TEST_F(CircBufferTest, RecordsWrapAroundTheEndWhole) {
  Make(64);
  // Moves the start round the ring in steps that leave records across its end.
  for (std::size_t step = 0; step < 40; ++step) {
    // The lengths are at most 29 and 27, together 56 of 64 bytes, so both adds must succeed at
    // each step. At step 3 the head is at 62, and the record of 26 bytes is split into 2 at the
    // end and 24 at the start.
    auto a = Record(23 + step % 7, static_cast<std::uint8_t>(step));
    auto b = Record(17 + step % 11, static_cast<std::uint8_t>(step * 3));
    ASSERT_EQ(Add(a), 0u);
    ASSERT_EQ(Add(b), 0u);
    ASSERT_EQ(Take(), a) << step;
    ASSERT_EQ(Take(), b) << step;
  }
}

TEST_F(CircBufferTest, ShortReadBufferLeavesTheRecordInPlace) {
  Make(4096);
  auto record = Record(224, 9);
  ASSERT_EQ(Add(record), 0u);
  // The receive queue's peek: one byte, not removing.
  std::uint8_t byte = 0;
  std::uint32_t length = 1;
  EXPECT_EQ(QrvCircBufferRead(handle_, &byte, &length, false), 234u);
  EXPECT_EQ(length, 224u);
  std::vector<std::uint8_t> small(100);
  length = 100;
  // Asks for removal this time: a read that fails for lack of room must not remove the record
  // either.
  EXPECT_EQ(QrvCircBufferRead(handle_, small.data(), &length, true), 234u);
  EXPECT_EQ(length, 224u);
  // A peek that fits does not remove either.
  std::vector<std::uint8_t> out(224);
  length = 224;
  EXPECT_EQ(QrvCircBufferRead(handle_, out.data(), &length, false), 0u);
  EXPECT_EQ(out, record);
  EXPECT_EQ(Take(), record);
}

TEST_F(CircBufferTest, RecordsThatCanNeverFitAndBadCalls) {
  Make(16);
  // The buffer is empty here, yet the answer is 87 and not "full": waiting for room would never
  // help.
  EXPECT_EQ(Add(Record(17, 0)), 87u);
  EXPECT_EQ(QrvCircBufferAdd(handle_, nullptr, 4), 87u);
  std::uint8_t byte = 0;
  EXPECT_EQ(QrvCircBufferAdd(handle_, &byte, 0), 87u);
  std::uint32_t length = 1;
  EXPECT_EQ(QrvCircBufferRead(handle_, nullptr, &length, true), 87u);
  EXPECT_EQ(QrvCircBufferRead(handle_, &byte, nullptr, true), 87u);

  QrvHandle other = 0;
  EXPECT_EQ(QrvCircBufferCreate(0, &other), 87u);
  EXPECT_EQ(QrvCircBufferCreate(16, nullptr), 87u);
  ASSERT_EQ(QrvCircBufferCreate(16, &other), 0u);
  EXPECT_NE(other, handle_);
  EXPECT_EQ(QrvCircBufferDestroy(other), 0u);
  // The first destroy took the handle out of the table, so from here on each call with it gives 6.
  EXPECT_EQ(QrvCircBufferDestroy(other), 6u);
  EXPECT_EQ(QrvCircBufferAdd(other, &byte, 1), 6u);
  EXPECT_EQ(QrvCircBufferRead(other, &byte, &length, true), 6u);
  EXPECT_EQ(QrvCircBufferAdd(0, &byte, 1), 6u);
}

// The model holds the records that should be in the buffer, oldest first, and `used` their total
// length.
TEST_F(CircBufferTest, FollowsAQueueOfRecordsUnderRandomUse) {
  constexpr std::uint32_t kSize = 500;
  Make(kSize);
  // A fixed seed repeats the same sequence of operations each run, so the operation number in a
  // failure message can be reproduced.
  std::mt19937 random(7);
  std::deque<std::vector<std::uint8_t>> model;
  std::size_t used = 0;
  for (int op = 0; op < 20000; ++op) {
    if (random() % 2 == 0) {
      // Lengths run from 1 to 120, so the buffer of 500 bytes can fill up after a few adds and
      // both outcomes below are reachable.
      auto record = Record(1 + random() % 120, static_cast<std::uint8_t>(random()));
      kvt::err::Code rc = Add(record);
      if (used + record.size() <= kSize) {
        ASSERT_EQ(rc, 0u) << op;
        used += record.size();
        model.push_back(record);
      } else {
        // A refused record stays out of the model, so later reads would expose it if the buffer
        // had kept any of it.
        ASSERT_EQ(rc, kQrvCircBufferFull) << op;
      }
    } else {
      kvt::err::Code rc = 0;
      auto got = Take(&rc);
      if (model.empty()) {
        ASSERT_EQ(rc, kQrvCircBufferEmpty) << op;
      } else {
        // Also catches a failed read, since Take then returns an empty vector and the model's
        // records are not empty.
        ASSERT_EQ(got, model.front()) << op;
        used -= got.size();
        model.pop_front();
      }
    }
  }
}

}  // namespace
