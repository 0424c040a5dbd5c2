// The switch-link library against a real kvt-core-emu in a private root.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "outside/zebcsi.h"
#include "outside/zebcsi_link.h"
#include "platform/bytes.h"
#include "sim/core_control.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testsupport::ChildProcess;
using testsupport::WaitUntil;
namespace link = zebcsi::link;

const Bytes kVersionQuery = {0x74, 0x0D, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x06};
// Sent on a stimulus handle, so its answer is awaited on slot 2, while the answer to the query
// above comes on slot 1.
const Bytes kLongAddressQuery = {0x74, 0x0F, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x60, 0x81, 0x01};

// What reached the callbacks, and on which threads.
struct Seen {
  struct Event {
    int slot;  // 1 to 5, as registered
    Bytes bytes;
    std::thread::id thread;
  };
  // Guards events, which the callback threads append to while the test thread reads.
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Event> events;

  // Runs on the thread that made the callback, so the recorded thread id is that callback's own.
  // The bytes are copied, and the event stays usable after the callback has returned.
  void Add(int slot, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    events.push_back({slot, Bytes(bytes.begin(), bytes.end()), std::this_thread::get_id()});
    wake.notify_all();
  }
  // The first event of `slot` after `from` whose notice code (or record kind)
  // is `code`; waits for it.
  std::optional<Event> WaitFor(int slot, std::uint16_t code, std::chrono::milliseconds timeout, std::size_t from = 0) {
    std::unique_lock lock(mutex);
    std::optional<Event> found;
    // The predicate rescans from `from` on each wake, so an event that came before the call is
    // found as well. To see only what an action causes, take size() before the action and pass it
    // as `from`.
    wake.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < events.size(); ++i) {
        const Event& e = events[i];
        // The code sits at offset 4 in a notice and at offset 0 in the records of slot 5. Asking
        // for six bytes keeps both reads inside the data.
        if (e.slot == slot && e.bytes.size() >= 6 && bytes::ReadLe16(e.bytes.data() + (slot == 5 ? 0 : 4)) == code) {
          // A copy, since a later Add may reallocate events and leave a reference dangling.
          found = e;
          return true;
        }
      }
      return false;
    });
    // Still empty when the time ran out.
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // The data of every 0x2011 notice of `slot` from index `from` on.
  std::vector<Bytes> Data(int slot, std::size_t from = 0) {
    std::lock_guard lock(mutex);
    std::vector<Bytes> out;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].slot == slot && zebcsi::NoticeCode(events[i].bytes) == zebcsi::kNoticeData) {
        // A data notice carries a head of ten bytes, and the rest is the message itself.
        out.emplace_back(events[i].bytes.begin() + 10, events[i].bytes.end());
      }
    }
    return out;
  }
  std::size_t Count(int slot) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.slot == slot; }));
  }
};

// The data of a 0x2011 notice.
Bytes NoticeData(const Bytes& notice) { return Bytes(notice.begin() + 10, notice.end()); }
// The handle is in bytes 6 and 7, low byte first.
std::uint16_t NoticeHandle(const Bytes& notice) { return bytes::ReadLe16(notice.data() + 6); }

// Runs each test with its own core process, control connection and link. SetUp starts the core and
// creates the link without initialising it, so a test can still replace a callback or the link
// before it calls Initialise. The callbacks only record into seen_ under a slot number, and the
// tests compare what is recorded there with the core's journal.
class SwitchLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCore({});
    // Add returns nothing, so the comma expression supplies the 0 that the callback has to return.
    callbacks_.driver_event = [this](std::span<const std::uint8_t> n) { return seen_.Add(1, n), 0; };
    callbacks_.signaling_data = [this](std::span<const std::uint8_t> n) { return seen_.Add(2, n), 0; };
    callbacks_.media_data = [this](std::uint16_t handle, const std::uint8_t* data, std::uint16_t length) {
      // Media data comes as separate arguments and not as a notice. This made-up head of six bytes
      // puts the handle at 0 and the code at 4, where WaitFor looks for it; 0x20, 0x40 read low
      // byte first give 0x4020.
      Bytes b{static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8), 0, 0, 0x20, 0x40};
      b.insert(b.end(), data, data + length);  // a head that reads as code 0x4020
      seen_.Add(3, b);
      return 0;
    };
    callbacks_.detection = [this](std::span<const std::uint8_t> n) { return seen_.Add(4, n), 0; };
    callbacks_.hardware_event = [this](std::span<const std::uint8_t> r) { return seen_.Add(5, r), 0; };
    zebcsi::CoreLinkOptions options;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    link_ = zebcsi::CreateCoreLink(options);
  }
  void TearDown() override {
    // The link is shut down before the core is stopped and before any member is destroyed, since
    // its callbacks write to seen_ and its log function to log_. In tests that already shut it
    // down the result is ignored.
    if (link_) link_->Shutdown();
    if (core_ && core_->Running()) {
      core_->Signal(SIGTERM);
      core_->Wait(10s);
    }
  }

  void StartCore(std::vector<std::string> args) {
    args.insert(args.begin(), (testsupport::BinDir() / "kvt-core-emu").native());
    core_ = std::make_unique<ChildProcess>(ChildProcess::Options{args, {}, root_.path() / "core.out"});
    // The core must have printed "ready" before anything connects. A failed assertion leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(testsupport::WaitForText(root_.path() / "core.out", "ready", 10s)) << core_->Output();
    ASSERT_EQ(control_.Connect(), 0u);
  }
  // Returns only after the status notice has been recorded, so a mark taken afterwards with
  // seen_.size() lies behind it.
  void Initialise() {
    // The link gets the address of log_options_, so a test can change the options while the link
    // is up.
    ASSERT_EQ(link_->Initialise(callbacks_, &log_options_), 0u);
    ASSERT_TRUE(seen_.WaitFor(1, zebcsi::kNoticeStatus, 5s));
  }
  std::uint16_t OpenStimulus() {
    // The arguments are passed by address and the link writes its answers into them. Type 0 asks
    // for a stimulus channel, as opposed to the 2 that ChannelsOpenCloseAndSend uses for media.
    std::uint16_t handle = 0, tn = 0, cls = 1;
    EXPECT_EQ(link_->ChannelOpen(&handle, &tn, &cls, 0), 0u);
    return handle;
  }
  err::Code Send(std::uint16_t handle, const Bytes& data) {
    return link_->Send(handle, zebcsi::kSignaling, data.data(), data.size());
  }
  std::string Hex4(std::uint16_t v) { return bytes::HexNumber(v, 4); }

  // Declared first, so KVT_ROOT is already exported when SetUp starts the core, and the folder is
  // removed only after the members below are gone.
  testsupport::TempRoot root_;
  std::unique_ptr<ChildProcess> core_;
  sim::CoreControl control_;
  Seen seen_;
  zebcsi::Callbacks callbacks_;
  // Bit 9 is clear in 0x1C7; ChannelsOpenCloseAndSend sets it to get the channel lines.
  std::atomic<std::uint32_t> log_options_{0x1C7};
  std::unique_ptr<zebcsi::SwitchLink> link_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(SwitchLinkTest, InitialiseBringsTheHardwareDescriptionAndTheWelqStatus) {
  std::uint16_t handle = 0, tn = 0, cls = 1;
  // The fixture has created the link but not initialised it, so the call has to be refused.
  EXPECT_EQ(link_->ChannelOpen(&handle, &tn, &cls, 0), err::kNotReady);  // not initialised
  ASSERT_EQ(link_->Initialise(callbacks_, &log_options_), 0u);
  EXPECT_EQ(link_->Initialise(callbacks_, &log_options_), err::kAlreadyInitialized);
  auto hw = seen_.WaitFor(5, zebcsi::kHardwareDescriptionKind, 5s);
  ASSERT_TRUE(hw);
  zebcsi::HardwareDescription d;
  ASSERT_TRUE(zebcsi::HardwareDescription::Decode(hw->bytes, &d));
  EXPECT_EQ(d.card_type, 2);
  EXPECT_EQ(d.kx64_count, 2);
  auto status = seen_.WaitFor(1, zebcsi::kNoticeStatus, 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->bytes, zebcsi::BuildStatusNotice(zebcsi::kWelqHandle, 1));
  // Callbacks come neither on the thread that called Initialise nor on one shared between them.
  EXPECT_NE(hw->thread, std::this_thread::get_id());
  EXPECT_NE(hw->thread, status->thread);  // each callback has its own thread
  EXPECT_TRUE(control_.WaitForJournal({"rx hello version=1 name=zebcsi result=0"}, 5s));

  // Filled with 0xEE so that bytes the library leaves alone can be told from bytes it writes.
  Bytes reply(zebcsi::kSwitchReplySize, 0xEE);
  zebcsi::CodecFrameCounts counts;
  ASSERT_EQ(control_.Run("switch type=2 frames=3,2,1"), 0u);
  ASSERT_EQ(link_->SwitchConfiguration(reply.data(), &counts), 0u);
  EXPECT_EQ(reply[3], 0xEE);  // the library fills bytes 4 to 61 only
  EXPECT_EQ(bytes::ReadLe16(reply.data() + 4), 2);
  EXPECT_EQ(reply[62], 0xEE);
  EXPECT_EQ(counts.g711, 3);
  EXPECT_EQ(counts.g723, 1);
  // Both results may be left out; the call still succeeds.
  EXPECT_EQ(link_->SwitchConfiguration(nullptr, nullptr), 0u);

  ASSERT_EQ(link_->Shutdown(), 0u);
  EXPECT_EQ(link_->Shutdown(), err::kNotReady);
  // The goodbye is awaited before the "link down" line, whose sequence number then serves as the
  // starting point for the search below.
  auto down = control_.WaitForJournal({"rx bye"}, 5s) ? control_.WaitForJournal({"link down"}, 5s) : std::nullopt;
  ASSERT_TRUE(down);
  // A new link starts from the beginning.
  ASSERT_EQ(link_->Initialise(callbacks_, &log_options_), 0u);
  // Searching only after the "link down" line keeps the first connection's hello from satisfying
  // the wait.
  EXPECT_TRUE(control_.WaitForJournal({"rx hello"}, 5s, sim::JournalSeq(*down)));
}

TEST_F(SwitchLinkTest, ChannelsOpenCloseAndSend) {
  Initialise();
  // With two channels allowed, h1 and h2 use up the limit and the third open fails for lack of
  // resources.
  ASSERT_EQ(control_.Run("limit 2"), 0u);
  std::uint16_t h1 = 0, tn1 = 0, cls1 = 1, h2 = 0, tn2 = 0, cls2 = 0, h3 = 0, tn3 = 0, cls3 = 1;
  ASSERT_EQ(link_->ChannelOpen(&h1, &tn1, &cls1, 0), 0u);
  EXPECT_GE(h1, zebcsi::kFirstHandle);
  EXPECT_LE(h1, zebcsi::kLastHandle);
  EXPECT_NE(tn1, 0);
  EXPECT_EQ(cls1, 1);
  ASSERT_EQ(link_->ChannelOpen(&h2, &tn2, &cls2, 2), 0u);  // a media channel
  EXPECT_EQ(cls2, 2);
  EXPECT_EQ(link_->ChannelOpen(&h3, &tn3, &cls3, 0), err::kNoSystemResources);
  std::uint16_t dial = 0, dial_tn = 0, dial_cls = 1;
  // Opens although the limit is reached, and its handle lies outside the range from kFirstHandle
  // to kLastHandle.
  ASSERT_EQ(link_->ChannelOpen(&dial, &dial_tn, &dial_cls, zebcsi::kLineDialType), 0u);
  EXPECT_TRUE(dial < zebcsi::kFirstHandle || dial > zebcsi::kLastHandle);

  EXPECT_EQ(Send(h1, {0x12, 0x34}), 0u);
  EXPECT_EQ(Send(zebcsi::kWelqHandle, {0x76, 0x01}), 0u);
  EXPECT_EQ(Send(60, {0x01}), err::kInvalidHandle);
  EXPECT_EQ(link_->Send(h1, zebcsi::kSignaling, nullptr, 0), err::kInvalidParameter);
  // One byte more than the largest message.
  Bytes big(zebcsi::kMaxData + 1, 0);
  EXPECT_EQ(Send(h1, big), err::kInvalidParameter);
  // The journal proves that the bytes arrived: the two bytes 12 34 appear as len=2 data=1234.
  EXPECT_TRUE(control_.WaitForJournal({"rx send handle=" + Hex4(h1) + " what=0 len=2 data=1234 result=0"}, 5s));

  // The DSP controls reach the core with their arguments.
  EXPECT_EQ(link_->DtmfDial(h2, "12#"), 0u);
  EXPECT_EQ(link_->Volume(h2, -3), 0u);
  EXPECT_EQ(link_->StreamFlags(h2, 3), 0u);
  EXPECT_EQ(link_->TransportConnect(h2, 1, 0x22), 0u);
  // Deliberately h2 before h1: the journal line checked below must list them in the order given.
  const std::uint16_t handles[] = {h2, h1};
  EXPECT_EQ(link_->TaskBinding(0x10, 7, handles, 2, {7, 0, 5}), 0u);
  EXPECT_EQ(link_->SilenceDuration(7, 300), 0u);
  EXPECT_EQ(link_->DspConfigurationSave(0x0102), 0u);
  std::uint16_t dsp = 0;
  EXPECT_EQ(link_->DspConfigurationQuery(&dsp), 0u);
  EXPECT_EQ(dsp, 0x0102);
  EXPECT_EQ(link_->Volume(61, 1), err::kInvalidHandle);
  EXPECT_EQ(link_->ThreadPriority(zebcsi::kPriorityTimeCritical), 0u);  // best effort
  EXPECT_EQ(link_->ThreadPriority(7), err::kInvalidParameter);
  EXPECT_TRUE(control_.WaitForJournal({"rx dtmf dial handle=" + Hex4(h2) + " digits=12# result=0"}, 5s));
  EXPECT_TRUE(control_.WaitForJournal({"rx volume", "volume=-3"}, 5s));
  EXPECT_TRUE(control_.WaitForJournal({"rx task binding type=0010 task=0007 handles=" + Hex4(h2) + "," + Hex4(h1)}, 5s));

  // Stored after Initialise, it takes effect through the address the link was given, and the close
  // that follows is logged.
  log_options_ = 1u << 9;  // the library's channel lines
  EXPECT_EQ(link_->ChannelClose(h1), 0u);
  EXPECT_EQ(link_->ChannelClose(h1), err::kInvalidHandle);
  EXPECT_EQ(Send(h1, {0x01}), err::kInvalidHandle);
  {
    // The log function appends under the same mutex, so the search has to hold it too.
    std::lock_guard lock(log_mutex_);
    EXPECT_NE(std::find(log_.begin(), log_.end(), "Channel " + std::to_string(h1) + " closed"), log_.end());
  }
  // Closing h1 freed one of the two places, so the open refused earlier now succeeds and gets the
  // freed handle back.
  EXPECT_EQ(link_->ChannelOpen(&h3, &tn3, &cls3, 0), 0u);
  EXPECT_EQ(h3, h1);
}

TEST_F(SwitchLinkTest, StartUpQueriesAreAnswered) {
  Initialise();
  // The values set here come back in the reply checked below: 69, 3, 2 and 4 at offsets 20, 21, 23
  // and 52.
  ASSERT_EQ(control_.Run("version release=69 variation=3 language=2 kx64=4"), 0u);
  // Marked before the send, because the reply may be recorded before Send returns.
  std::size_t from = seen_.size();
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kVersionQuery), 0u);
  auto reply = seen_.WaitFor(1, zebcsi::kNoticeData, 5s, from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(NoticeHandle(reply->bytes), zebcsi::kWelqHandle);
  Bytes v = NoticeData(reply->bytes);
  // Offset 52 is the highest one read, so at least 53 bytes are needed.
  ASSERT_GE(v.size(), 53u);
  EXPECT_EQ((Bytes{v[0], v[11], v[12], v[20], v[21], v[23], v[52]}), (Bytes{0x74, 12, 6, 69, 3, 2, 4}));

  std::uint16_t stim = OpenStimulus();
  from = seen_.size();
  ASSERT_EQ(Send(stim, kLongAddressQuery), 0u);
  // Data on a stimulus handle arrives at the signalling callback, slot 2, while WELQ data went to
  // the driver callback, slot 1.
  auto address = seen_.WaitFor(2, zebcsi::kNoticeData, 5s, from);
  ASSERT_TRUE(address);
  EXPECT_EQ(NoticeHandle(address->bytes), stim);
  Bytes a = NoticeData(address->bytes);
  ASSERT_EQ(a.size(), 17u);
  EXPECT_EQ((Bytes{a[12], a[13], a[14], a[15], a[16]}), (Bytes{0x60, 0x04, 0x01, 0x00, 0x01}));
}

TEST_F(SwitchLinkTest, DataFromTheCoreComesOnCallbackThreadsThatDoNotHoldUpTheLink) {
  // The signalling callback blocks until the test lets it go: meanwhile the
  // link answers requests and the driver callback still gets WELQ data.
  std::promise<void> release;
  // A shared future can be copied into the callback and waited on by both messages; once released,
  // the second wait returns at once. If an assertion leaves the test early, the destroyed promise
  // also makes it ready, so the callback does not stay blocked through TearDown.
  std::shared_future<void> released = release.get_future().share();
  // Replaces the fixture's callback, which must happen before Initialise hands the callbacks to
  // the link.
  callbacks_.signaling_data = [this, released](std::span<const std::uint8_t> n) {
    seen_.Add(2, n);
    released.wait();
    return 0;
  };
  Initialise();
  std::uint16_t stim = OpenStimulus();
  ASSERT_EQ(control_.Run("data " + Hex4(stim) + " 0102"), 0u);
  auto first = seen_.WaitFor(2, zebcsi::kNoticeData, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, zebcsi::BuildDataNotice(stim, Bytes{1, 2}));
  EXPECT_NE(first->thread, std::this_thread::get_id());

  // Run returns although the message cannot be delivered yet, because the signalling callback is
  // still waiting.
  ASSERT_EQ(control_.Run("data " + Hex4(stim) + " 0304"), 0u);  // queued behind the blocked one
  ASSERT_EQ(control_.Run("welq 7601"), 0u);
  auto welq = seen_.WaitFor(1, zebcsi::kNoticeData, 5s);
  ASSERT_TRUE(welq);
  EXPECT_EQ(NoticeData(welq->bytes), (Bytes{0x76, 0x01}));
  EXPECT_EQ(Send(stim, {0x55}), 0u);  // replies still come while a callback waits
  // The condition is expected to stay false, so this line takes the full 100 ms when all is well.
  EXPECT_FALSE(WaitUntil([&] { return seen_.Count(2) > 1; }, 100ms)) << "the queued message passed the blocked one";
  // Marked before the release, so that WaitFor skips the first message and finds only the second.
  std::size_t from = seen_.size();
  release.set_value();
  // The second message follows, in order, once the first callback returned.
  auto second = seen_.WaitFor(2, zebcsi::kNoticeData, 5s, from);
  ASSERT_TRUE(second);
  EXPECT_EQ(NoticeData(second->bytes), (Bytes{3, 4}));
}

TEST_F(SwitchLinkTest, ACallbackThatSendsDoesNotDeadlock) {
  // Each message the core sends is answered from inside the callback; a rule
  // answers each of those sends with the next message, three times.
  std::atomic<int> answered{0};
  std::vector<err::Code> results;
  std::mutex results_mutex;
  callbacks_.signaling_data = [&](std::span<const std::uint8_t> n) {
    Bytes notice(n.begin(), n.end());
    std::uint16_t handle = NoticeHandle(notice);
    // The second byte counts the answers, so the four sends are A0 01 to A0 04; the journal check
    // at the end looks for the last.
    err::Code rc = Send(handle, {0xA0, static_cast<std::uint8_t>(answered + 1)});
    {
      std::lock_guard lock(results_mutex);
      results.push_back(rc);
    }
    // Raised only after the result is stored, so when the test sees 4, all four results are in the
    // vector.
    ++answered;
    seen_.Add(2, n);
    return 0;
  };
  Initialise();
  std::uint16_t stim = OpenStimulus();
  // One message from the control socket starts the exchange and the rule adds three more, hence
  // four calls of the callback.
  ASSERT_EQ(control_.Run("rule on=" + Hex4(stim) + " match=A0 reply=B0 times=3"), 0u);
  ASSERT_EQ(control_.Run("data " + Hex4(stim) + " B0"), 0u);
  EXPECT_TRUE(WaitUntil([&] { return answered.load() == 4; }, 10s)) << answered.load();
  EXPECT_FALSE(WaitUntil([&] { return answered.load() > 4; }, 100ms)) << "the rule ran out after three";
  std::lock_guard lock(results_mutex);
  EXPECT_EQ(results, (std::vector<err::Code>{0, 0, 0, 0}));
  EXPECT_TRUE(control_.WaitForJournal({"rx send handle=" + Hex4(stim), "data=A004 result=0"}, 5s));
}

TEST_F(SwitchLinkTest, StartedSendsReachTheCoreInOrderAndEachFinishGivesItsOwnResult) {
  Initialise();
  std::uint16_t stim = OpenStimulus();
  ASSERT_EQ(control_.Run("fail send 31 1"), 0u);  // the core refuses the first of them
  // Journal lines up to this number are left out when the sends are read back below.
  const std::uint64_t before = control_.LastSeq();
  std::vector<zebcsi::SwitchLink::SendTicket> tickets;
  for (std::uint8_t i = 0; i < 5; ++i) {
    // The buffer is gone at the end of each turn, well before the ticket is finished, so SendStart
    // must be done with the bytes when it returns.
    const Bytes data{0xD0, i};
    tickets.push_back(link_->SendStart(stim, zebcsi::kSignaling, data.data(), data.size()));
    EXPECT_NE(tickets.back().sequence, 0u);
  }
  // Finished in another order than started: each gets the core's answer to its own send.
  for (std::size_t i : {4, 2, 0, 3, 1}) EXPECT_EQ(link_->SendFinish(tickets[i]), i == 0 ? 31u : 0u) << i;
  EXPECT_EQ(link_->SendFinish(tickets[1]), err::kInvalidParameter) << "a ticket finishes once";
  std::vector<std::string> sends;
  for (const std::string& line : control_.Journal(before)) {
    if (auto at = line.find("rx send handle="); at != std::string::npos) sends.push_back(line.substr(at));
  }
  ASSERT_EQ(sends.size(), 5u);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    // Send 3, for example, must appear as data=D003 in fourth place, which shows that the starting
    // order was kept.
    EXPECT_NE(sends[i].find("data=D00" + std::to_string(i)), std::string::npos) << sends[i];
  }
  // What cannot go out is over at the start, with the error Send gives.
  const Bytes one{0x01};
  auto empty = link_->SendStart(stim, zebcsi::kSignaling, one.data(), 0);
  // Sequence 0 marks a ticket for which nothing went out; SendFinish then just hands over the
  // error found at the start.
  EXPECT_EQ(empty.sequence, 0u);
  EXPECT_EQ(link_->SendFinish(empty), err::kInvalidParameter);
  ASSERT_EQ(link_->Shutdown(), 0u);
  auto down = link_->SendStart(stim, zebcsi::kSignaling, one.data(), one.size());
  EXPECT_EQ(down.sequence, 0u);
  EXPECT_EQ(link_->SendFinish(down), err::kNotReady);
}

// Replies that come together wake their callers through one another: with a
// caller on each of 31 channels sending at once, every send gets its answer
// and every caller is woken by it (the reply time-out here is far longer
// than the test waits, so a caller left to it would keep the test waiting).
TEST_F(SwitchLinkTest, ThirtyOneCallersSendingAtOnceAreEachWokenByTheirAnswer) {
  zebcsi::CoreLinkOptions options;
  // Ten minutes, against the 60 s a caller is waited for below, so a missed wake-up cannot be
  // hidden by a time-out.
  options.reply_timeout_ms = 600000;
  // Takes the place of the link from SetUp, which was never initialised. The callbacks are given
  // to the new one by Initialise.
  link_ = zebcsi::CreateCoreLink(options);
  Initialise();
  constexpr int kCallers = 31;
  constexpr int kSends = 200;
  std::vector<std::uint16_t> handles;
  for (int i = 0; i < kCallers; ++i) handles.push_back(OpenStimulus());
  const std::uint64_t before = control_.LastSeq();
  std::vector<std::future<int>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&, c] {
      int answered = 0;
      for (int i = 0; i < kSends; ++i) {
        // Counts the successful sends of this caller; each caller keeps to its own channel, so
        // handles is only read.
        answered += Send(handles[static_cast<std::size_t>(c)], {0xE0, static_cast<std::uint8_t>(c)}) == 0;
      }
      return answered;
    }));
  }
  int answered = 0;
  for (std::future<int>& caller : callers) {
    // Shutdown in TearDown ends a caller that was never woken.
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << "a caller was not woken by its answer";
    answered += caller.get();
  }
  EXPECT_EQ(answered, kCallers * kSends);
  std::size_t sends = 0;
  for (const std::string& line : control_.Journal(before)) sends += line.find("rx send handle=") != std::string::npos;
  // 31 callers with 200 sends each must leave 6200 lines, so none was lost or sent twice.
  EXPECT_EQ(sends, static_cast<std::size_t>(kCallers * kSends));
}

TEST_F(SwitchLinkTest, LinkLostAndExitFromTheCore) {
  Initialise();
  ASSERT_EQ(control_.Run("linklost"), 0u);
  auto lost = seen_.WaitFor(1, zebcsi::kNoticeLinkLost, 5s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->bytes, zebcsi::BuildNotice(zebcsi::kNoticeLinkLost, {}));
  ASSERT_EQ(control_.Run("exit"), 0u);
  auto exit = seen_.WaitFor(1, zebcsi::kNoticeExit, 5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->bytes, zebcsi::BuildNotice(zebcsi::kNoticeExit, {}));
  // Each reached the program once: the link itself is still up.
  EXPECT_EQ(Send(zebcsi::kWelqHandle, {0x76}), 0u);
}

TEST_F(SwitchLinkTest, ACoreThatGoesAwayIsALostLink) {
  Initialise();
  core_->Signal(SIGTERM);
  // Exit code 0 shows that the core ended by itself on SIGTERM; a death by the signal would give
  // 143.
  ASSERT_EQ(core_->Wait(10s), 0);
  auto lost = seen_.WaitFor(1, zebcsi::kNoticeLinkLost, 5s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(Send(zebcsi::kWelqHandle, {0x76}), err::kPipeNotConnected);
  // Count(1) would not do here, since slot 1 also holds the status notice; this counts the
  // link-lost notices alone.
  auto losses = [&] {
    std::lock_guard lock(seen_.mutex);
    std::size_t n = 0;
    for (const auto& e : seen_.events) n += e.slot == 1 && zebcsi::NoticeCode(e.bytes) == zebcsi::kNoticeLinkLost;
    return n;
  };
  EXPECT_FALSE(WaitUntil([&] { return losses() > 1; }, 50ms)) << "the loss was told twice";
  EXPECT_EQ(losses(), 1u);
  // A link whose core is gone still counts as initialised, so Shutdown succeeds and does not
  // return kNotReady.
  EXPECT_EQ(link_->Shutdown(), 0u);
}

TEST_F(SwitchLinkTest, ScriptedRepliesAndResults) {
  Initialise();
  ASSERT_EQ(control_.Run("rule on=welq match=74????????????????????0B77 reply=740C,740D"), 0u);
  std::size_t from = seen_.size();
  ASSERT_EQ(Send(zebcsi::kWelqHandle, {0x74, 0x0D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0B, 0x77}), 0u);
  EXPECT_TRUE(WaitUntil([&] { return seen_.Data(1, from).size() >= 2; }, 5s));
  EXPECT_EQ(seen_.Data(1, from), (std::vector<Bytes>{{0x74, 0x0C}, {0x74, 0x0D}}));

  // The last number limits the failure to one send: the next gives 31 and the one after it
  // succeeds.
  ASSERT_EQ(control_.Run("fail send 31 1"), 0u);
  EXPECT_EQ(Send(zebcsi::kWelqHandle, {0x76}), 31u);
  EXPECT_EQ(Send(zebcsi::kWelqHandle, {0x76}), 0u);
  ASSERT_EQ(control_.Run("fail close 5"), 0u);
  std::uint16_t stim = OpenStimulus();
  EXPECT_EQ(link_->ChannelClose(stim), 5u);

  // Detections, media data and other hardware events reach their callbacks.
  ASSERT_EQ(control_.Run("dtmf " + Hex4(stim) + " 5"), 0u);
  ASSERT_EQ(control_.Run("tone " + Hex4(stim) + " s"), 0u);
  ASSERT_EQ(control_.Run("media " + Hex4(stim) + " 0A0B0C"), 0u);
  // The kind is in the first two bytes, here 1, and the four bytes from offset 4 read low byte
  // first as 0x12345678.
  ASSERT_EQ(control_.Run("hardware 0100000078563412"), 0u);
  auto dtmf = seen_.WaitFor(4, zebcsi::kNoticeDtmf, 5s);
  ASSERT_TRUE(dtmf);
  EXPECT_EQ(dtmf->bytes, zebcsi::BuildDetectionNotice(zebcsi::kNoticeDtmf, stim, '5'));
  auto tone = seen_.WaitFor(4, zebcsi::kNoticeToneOrSilence, 5s);
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->bytes.back(), 's');
  // 0x4020 is the code the fixture's media callback puts into its own head; the six bytes of that
  // head are skipped below.
  auto media = seen_.WaitFor(3, 0x4020, 5s);
  ASSERT_TRUE(media);
  EXPECT_EQ(bytes::ReadLe16(media->bytes.data()), stim);
  EXPECT_EQ(Bytes(media->bytes.begin() + 6, media->bytes.end()), (Bytes{0x0A, 0x0B, 0x0C}));
  auto hw = seen_.WaitFor(5, 1, 5s);
  ASSERT_TRUE(hw);
  EXPECT_EQ(bytes::ReadLe32(hw->bytes.data() + 4), 0x12345678u);
}

TEST_F(SwitchLinkTest, JournalOnFileAndOverTheControlSocket) {
  Initialise();
  std::uint16_t stim = OpenStimulus();
  ASSERT_EQ(Send(stim, {0xC1}), 0u);
  ASSERT_EQ(link_->ChannelClose(stim), 0u);
  // Once the close is in the journal, the list read next holds everything this test caused.
  ASSERT_TRUE(control_.WaitForJournal({"rx close handle=" + Hex4(stim) + " result=0"}, 5s));
  auto lines = control_.Journal();
  std::vector<std::string> kinds;
  for (const auto& l : lines) {
    // Drops the word before the first space and keeps the next two, so that handles and results do
    // not matter to the comparison.
    std::string rest = l.substr(l.find(' ') + 1);
    kinds.push_back(rest.substr(0, rest.find(' ', rest.find(' ') + 1)));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"link up", "rx hello", "tx hardware", "tx status", "rx open", "rx send",
                                             "rx close"}));
  std::string file = testsupport::ReadFile(root_.path() / "logs" / "kvt-core-emu.journal");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(file, all);
  // The numbers begin at 1 and have no gaps, so the last of the seven lines has number 7.
  EXPECT_EQ(sim::JournalSeq(lines.back()), lines.size());
  // Journal(n) gives the lines after number n; with seven lines, Journal(6) leaves just the last.
  EXPECT_EQ(control_.Journal(lines.size() - 1), (std::vector<std::string>{lines.back()}));
}

TEST_F(SwitchLinkTest, ASetRegistersBootsAndIsCalledThroughTheControlSocket) {
  Initialise();
  ASSERT_EQ(control_.Run("known add dn=2018 hwid=021020304051"), 0u);
  // The script names the set by 1020304051, which is the hwid above without its leading 02.
  ASSERT_EQ(control_.Run("setscript 1020304051 stnx=0123"), 0u);
  const std::uint16_t stim = OpenStimulus();
  // The hardware-id request on the set's channel is answered on WELQ with the DN.
  std::size_t from = seen_.size();
  // Contains the bytes 02 10 20 30 40 51 of the hwid added above, which is how the core can find
  // the DN.
  ASSERT_EQ(Send(stim, {0x72, 0x17, 0x00, 0x00, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09, 0x1F, 33, 0x02,
                        0x10, 0x20, 0x30, 0x40, 0x51, 0, 0, 0}),
            0u);
  auto known = seen_.WaitFor(1, zebcsi::kNoticeData, 5s, from);
  ASSERT_TRUE(known);
  EXPECT_EQ(NoticeHandle(known->bytes), zebcsi::kWelqHandle);
  const Bytes reply = NoticeData(known->bytes);
  ASSERT_EQ(reply.size(), 36u);
  // The DN 2018 stands in the reply one digit to a byte, between the 4 and the closing AA.
  EXPECT_EQ(Bytes(reply.begin() + 30, reply.end()), (Bytes{4, 2, 0, 1, 8, 0xAA}));
  // The boot: each answer of the set brings the core's next stimulus.
  for (const Bytes& answer : {Bytes{0xDB}, Bytes{0xDB}, Bytes{0xEA, 0x04, 0x02, 0x00},
                              Bytes{0xE8, 0x08, 0x00, 0x02, 0x10, 0x20, 0x30, 0x40}}) {
    ASSERT_EQ(Send(stim, answer), 0u);
  }
  ASSERT_TRUE(control_.WaitForJournal({"on line dn=2018 stnx=0123"}, 5s));
  std::vector<std::string> sets;
  ASSERT_EQ(control_.Run("sets", &sets), 0u);
  ASSERT_EQ(sets.size(), 1u);
  // The lad value is 0x400 plus the channel's handle, so handle 5 would show as 0405.
  EXPECT_EQ(sets[0], Hex4(stim) + " index=0 id=1020304051 dn=2018 phase=online stnx=0123 lad=" + Hex4(0x400 + stim) +
                         " call=idle sanity=0/0");
  // The call script from the control socket: off hook gives dial tone on the set's channel.
  from = seen_.size();
  ASSERT_EQ(control_.Run("call 2018 offhook"), 0u);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        // Looks for the message anywhere after the mark, as other stimulus data may come before
        // it.
        const std::vector<Bytes> data = seen_.Data(2, from);  // a stimulus channel's data
        return std::find(data.begin(), data.end(), Bytes{0x57}) != data.end();
      },
      5s));
  // No set has this DN, so the command has to fail.
  EXPECT_NE(control_.Run("call 9999 offhook"), 0u);
}

TEST_F(SwitchLinkTest, ShutdownEndsCallbacksAndIsRefusedFromInsideOne) {
  std::atomic<err::Code> inside{0};
  callbacks_.driver_event = [&](std::span<const std::uint8_t> n) {
    // Only a data notice triggers the call, so the status notice that Initialise waits for passes
    // through normally. The result is stored before Add, so it is there when the test's WaitFor
    // returns.
    if (zebcsi::NoticeCode(n) == zebcsi::kNoticeData) inside = link_->Shutdown();
    seen_.Add(1, n);
    return 0;
  };
  Initialise();
  ASSERT_EQ(control_.Run("welq 7601"), 0u);
  ASSERT_TRUE(seen_.WaitFor(1, zebcsi::kNoticeData, 5s));
  EXPECT_EQ(inside.load(), err::kBusy);
  // The same call succeeds from the test's thread, which shows that the refusal inside the
  // callback left the link up.
  ASSERT_EQ(link_->Shutdown(), 0u);
  // Taken after Shutdown has returned, so any later growth would be a callback that came too late.
  std::size_t count = seen_.size();
  ASSERT_TRUE(control_.WaitForJournal({"link down"}, 5s));
  EXPECT_EQ(control_.Run("welq 7602"), err::kNotReady);  // the core has no link any more
  EXPECT_FALSE(WaitUntil([&] { return seen_.size() > count; }, 100ms)) << "a callback came after Shutdown";
}

TEST(CoreEmulatorProgram, HelpAndACleanStop) {
  testsupport::TempRoot root;
  ChildProcess help({{(testsupport::BinDir() / "kvt-core-emu").native(), "--help"}, {}, root.path() / "help.out"});
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Output().find("Usage: kvt-core-emu"), std::string::npos);
  // 93 channels are refused: the program ends by itself with code 87 and does not start serving.
  ChildProcess bad({{(testsupport::BinDir() / "kvt-core-emu").native(), "--channels", "93"}, {}, root.path() / "bad.out"});
  EXPECT_EQ(bad.Wait(10s), 87);

  ChildProcess core({{(testsupport::BinDir() / "kvt-core-emu").native()}, {}, root.path() / "core.out"});
  ASSERT_TRUE(testsupport::WaitForText(root.path() / "core.out", "ready", 10s));
  // The socket exists while the core runs and must be gone after the stop, as checked at the end.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "pipe" / "switchlink"));
  core.Signal(SIGINT);
  // 0 and not 128 + SIGINT: the program handles the signal and ends in its own way.
  EXPECT_EQ(core.Wait(10s), 0);
  EXPECT_NE(core.Output().find("kvt-core-emu stopped"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "pipe" / "switchlink"));
}

}  // namespace
}  // namespace kvt
