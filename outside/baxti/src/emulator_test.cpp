// The C interface with BAXTI's own thread running: a small double of the
// framework registers its tables, answers the way the framework does, and
// checks on every callback that it runs on BAXTI's thread, alone, and never
// inside a BAXTI_ call.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/baxti.h"
#include "outside/baxti_emulator.h"
#include "outside/baxti_journal.h"

namespace kvt::baxti {
namespace {

using namespace std::chrono_literals;
// Upper bound for the waits in the tests, so that an answer that never comes fails the test
// instead of hanging it.
constexpr auto kWait = 5s;
constexpr std::uint32_t kTn = 0x1234;
constexpr std::uint32_t kSlowWord = 0x5107;       // an indication that takes a while
constexpr std::uint32_t kTerminateWord = 0x7E4D;  // an indication that terminates BAXTI

// One callback as the double received it. The arguments are widened to 64 bits so that unsigned
// ids and signed reasons or counts can share one vector and be compared directly.
struct Seen {
  std::string name;
  std::vector<std::int64_t> args;
};

// Builds a set with one entry per codec, in the order given, all with the same address and packet
// sizes. The value-initialised set starts with count at 0, so count++ both picks the next free
// entry and keeps the total: two codecs fill entries 0 and 1 and leave count at 2. The caller must
// keep the list within the size of entries.
CapSet MakeCaps(std::initializer_list<std::int32_t> codecs, std::uint32_t ip) {
  CapSet set{};
  set.priority = 1;
  set.complete = 1;
  for (std::int32_t codec : codecs) {
    CapEntry& e = set.entries[set.count++];
    e.codec = codec;
    e.jitter = BAXTI_JITTER_MEDIUM;
    e.maxFramesPerPacket = 6;
    e.desiredFramesPerPacket = 2;
    e.firstAddress = {ip, 51001, 51000};
    e.secondAddress = e.firstAddress;
  }
  return set;
}

const StreamAddress kOwnAddress{0x0300000A, 51001, 51000};  // 10.0.0.3
const StreamAddress kFarAddress{0x0900000A, 41001, 41000};  // 10.0.0.9

// Stands in for the framework behind the callback tables. It is a singleton because the callbacks
// are plain functions and receive no context pointer. BAXTI's thread writes to it while the test's
// thread reads, so everything that changes is either guarded by mu_ or atomic.
class FrameworkDouble {
 public:
  static FrameworkDouble& Get() {
    static FrameworkDouble instance;
    return instance;
  }

  // Must be called on the test's own thread, because the calling thread is the one on which
  // callbacks then count as violations. It also restarts the ids at 100, so ids from before a
  // reset can turn up again after it.
  void Reset() {
    std::lock_guard lock(mu_);
    seen_.clear();
    paths_.clear();
    next_id_ = 100;
    test_thread_ = std::this_thread::get_id();
    violations_ = 0;
    last_violation_.clear();
  }

  // Checks the rules for a callback, then records it. Broken rules are counted instead of asserted
  // here, because this runs on BAXTI's thread; TearDown looks at the count on the test's thread.
  // calls_in_progress is the count of the thread running the callback, so it catches a callback
  // made synchronously from a BAXTI_ call that another callback issued.
  void Enter(const char* name, std::vector<std::int64_t> args, int calls_in_progress) {
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() == test_thread_) Violation(name, "ran on the test's thread");
    if (calls_in_progress != 0) Violation(name, "ran inside a BAXTI_ call");
    // The old value is tested: 0 means that no other callback was running. The count goes up even
    // on a violation, because Leave will take it down again in either case.
    if (active_++ != 0) Violation(name, "ran beside another callback");
    seen_.push_back({name, std::move(args)});
  }
  // Takes no lock, which is why active_ is atomic.
  void Leave() { --active_; }

  // Hands out an id and remembers it as held, so that a later OnPathOpen can tell it from an id
  // nobody created. NewId draws from the same counter without remembering, so path and stream ids
  // never coincide between resets: if the first path is 100, the next stream or path is 101.
  std::uint32_t NewPath() {
    std::lock_guard lock(mu_);
    paths_.insert(next_id_);
    return next_id_++;
  }
  std::uint32_t NewId() {
    std::lock_guard lock(mu_);
    return next_id_++;
  }
  bool Holds(std::uint32_t path) {
    std::lock_guard lock(mu_);
    return paths_.count(path) != 0;
  }
  void Drop(std::uint32_t path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }

  // Returns copies, so a test can go on reading the result while callbacks append to seen_.
  std::vector<Seen> Named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  std::size_t Count(const std::string& name) { return Named(name).size(); }
  int active() const { return active_.load(); }
  int violations() {
    std::lock_guard lock(mu_);
    return violations_;
  }
  std::string last_violation() {
    std::lock_guard lock(mu_);
    return last_violation_;
  }

  // Constant after construction, so both threads read it without the lock. The order matters: the
  // call test expects the first entry, G711_ULAW, to be the codec chosen between two such sets.
  const CapSet own_caps = MakeCaps({BAXTI_CODEC_G711_ULAW, BAXTI_CODEC_G729}, 0x0300000A);

 private:
  // Expects mu_ to be held already, as it is in Enter; locking it here as well would deadlock,
  // since std::mutex is not recursive. The count covers all violations, the text just the latest.
  void Violation(const char* name, const char* what) {
    ++violations_;
    last_violation_ = std::string(name) + " " + what;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::set<std::uint32_t> paths_;
  std::uint32_t next_id_ = 100;
  std::thread::id test_thread_;
  std::atomic<int> active_{0};
  int violations_ = 0;
  std::string last_violation_;
};

// BAXTI_ calls that this thread has in progress.
thread_local int t_calls = 0;

// Wraps the BAXTI_ calls that callbacks make, so that t_calls is above 0 while one is in progress.
// The tests call BAXTI_ functions without it: a callback run inside one of those would be on the
// test's thread, which Enter detects by the thread id.
template <typename F>
std::int32_t Call(F&& f) {
  ++t_calls;
  const std::int32_t result = f();
  --t_calls;
  return result;
}

FrameworkDouble& Fw() { return FrameworkDouble::Get(); }

// Brackets the body of a callback with Enter and Leave. The destructor runs on early returns too,
// such as the refusal in OnCreatePath, so active_ cannot stay raised. Copying is deleted because a
// copy would call Leave a second time.
class InCallback {
 public:
  InCallback(const char* name, std::vector<std::int64_t> args) { Fw().Enter(name, std::move(args), t_calls); }
  ~InCallback() { Fw().Leave(); }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

std::array<std::uint32_t, 2> Words(const StreamAddress& a) { return WordsOfAddress(a); }

void OnReady() { InCallback c("OnBaxtiReady", {}); }
void OnOffline() { InCallback c("OnBaxtiOffline", {}); }
void OnAckRegister(std::uint32_t ep) { InCallback c("OnEndpointAckRegister", {ep}); }
void OnNackRegister(std::uint32_t ep, std::int32_t reason) {
  InCallback c("OnEndpointNackRegister", {ep, reason});
}
void OnAckAttach(std::uint32_t ep) { InCallback c("OnEndpointAckAttach", {ep}); }
void OnNackAttach(std::uint32_t ep, std::int32_t reason) {
  InCallback c("OnEndpointNackAttach", {ep, reason});
}

// Answers from inside the callback, on BAXTI's thread. The result of the acknowledgement is
// dropped here; tests that care about it read it from the journal through Results.
void OnGatewayOpen(std::uint32_t gw, std::uint32_t stream) {
  InCallback c("OnGatewayOpen", {gw, stream});
  Call([&] { return BAXTI_AckOpenGateway(gw, kTn); });
}

void OnGatewayClose(std::uint32_t gw) {
  InCallback c("OnGatewayClose", {gw});
  Call([&] { return BAXTI_AckCloseGateway(gw); });
}

constexpr std::uint32_t kRefusingEndpoint = 66;  // the framework refuses its paths
constexpr std::int32_t kRefusal = 5;

// A refusal returns before *path is written and before an id is drawn, so the double never holds a
// path for that endpoint. The non-zero value comes back to the test as the result of the creation.
std::int32_t OnCreatePath(std::uint32_t ep, std::uint32_t* path) {
  InCallback c("OnEndpointCreatePath", {ep});
  if (ep == kRefusingEndpoint) return kRefusal;
  *path = Fw().NewPath();
  return 0;
}

// Accepts ids that NewPath gave out and that have not been dropped since. An id such as 4242,
// which the counter has not reached, takes the refusing branch with reason 13.
void OnPathOpen(std::uint32_t ep, std::uint32_t path, std::int32_t value) {
  InCallback c("OnPathOpen", {ep, path, value});
  if (Fw().Holds(path)) {
    Call([&] { return BAXTI_AckOpenPath(ep, path, Fw().own_caps); });
  } else {  // the framework's reply for a path nobody holds
    Call([&] { return BAXTI_NackOpenPath(ep, path, 13); });
  }
}

// Records the number of entries and not the set itself, so tests tell one end's capabilities from
// the other's by their counts: 2 for own_caps, 3 for the set from Far().
void OnSetCapabilities(std::uint32_t ep, std::uint32_t path, CapSet caps) {
  InCallback c("OnPathSetCapabilities", {ep, path, caps.count});
}

// Sets the framework's capabilities again at once, which is what makes the far end's capabilities
// follow after a reset.
void OnResetCapabilities(std::uint32_t ep, std::uint32_t path) {
  InCallback c("OnPathResetCapabilities", {ep, path});
  Call([&] { return BAXTI_SetPathCapabilities(ep, path, Fw().own_caps); });
}

void OnConnect(std::uint32_t ep, std::uint32_t path, std::int32_t direction) {
  InCallback c("OnPathConnect", {ep, path, direction});
}

void OnDisconnect(std::uint32_t ep, std::uint32_t path) { InCallback c("OnPathDisconnect", {ep, path}); }

// Drops the path before acknowledging, so once the acknowledgement is made the double no longer
// holds the id and would refuse a new open for it.
void OnPathClose(std::uint32_t ep, std::uint32_t path, std::int32_t reason) {
  InCallback c("OnPathClose", {ep, path, reason});
  Fw().Drop(path);
  Call([&] { return BAXTI_AckClosePath(ep, path); });
}

// The first word selects a side effect after the callback has been recorded. Other values do
// nothing more, so tests can use the words freely as payload.
void OnIndication(std::uint32_t ep, std::uint32_t path, std::uint32_t word1, std::uint32_t word2) {
  InCallback c("OnPathIndication", {ep, path, word1, word2});
  if (word1 == kSlowWord) std::this_thread::sleep_for(200us);
  if (word1 == kTerminateWord) Call([] { return BAXTI_Terminate(); });
}

void OnSuspend(std::uint32_t ep, std::uint32_t path) {
  InCallback c("OnPathSuspendOutboundStream", {ep, path});
}
void OnResume(std::uint32_t ep, std::uint32_t path) {
  InCallback c("OnPathResumeOutboundStream", {ep, path});
}

// Leaves the request unanswered on purpose: the codec request test answers it itself and then
// checks that a second answer is refused.
void OnCodecRequest(std::uint32_t ep, std::uint32_t path, CapSet caps) {
  InCallback c("OnPathCodecRequest", {ep, path, caps.count});
}

void OnAckCodecRequest(std::uint32_t ep, std::uint32_t path, CapSet caps) {
  InCallback c("OnPathAckCodecRequest", {ep, path, caps.count});
}

void OnNackCodecRequest(std::uint32_t ep, std::uint32_t path, std::int32_t reason) {
  InCallback c("OnPathNackCodecRequest", {ep, path, reason});
}

void OnOutboundAckOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t s, std::uint32_t w1,
                       std::uint32_t w2) {
  InCallback c("OnOutboundStreamAckOpen", {ep, path, s, w1, w2});
}

void OnOutboundNackOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t s, std::int32_t reason) {
  InCallback c("OnOutboundStreamNackOpen", {ep, path, s, reason});
}

void OnOutboundAckClose(std::uint32_t ep, std::uint32_t path, std::uint32_t s) {
  InCallback c("OnOutboundStreamAckClose", {ep, path, s});
}

// The stream id comes from NewId, so it is unique but not tracked as held; opening the stream is
// acknowledged without a lookup.
std::int32_t OnCreateInbound(std::uint32_t ep, std::uint32_t path, std::uint32_t* stream) {
  InCallback c("OnPathCreateInboundStream", {ep, path});
  *stream = Fw().NewId();
  return 0;
}

// Acknowledges with the framework's own address, whatever address arrived. w1 and w2 describe the
// other end and are just recorded.
void OnInboundOpen(std::uint32_t ep, std::uint32_t path, std::uint32_t s, std::int32_t codec,
                   std::int32_t fpp, std::uint32_t w1, std::uint32_t w2) {
  InCallback c("OnInboundStreamOpen", {ep, path, s, codec, fpp, w1, w2});
  const auto own = Words(kOwnAddress);
  Call([&] { return BAXTI_AckOpenInboundStream(ep, path, s, own[0], own[1]); });
}

void OnInboundClose(std::uint32_t ep, std::uint32_t path, std::uint32_t s, std::int32_t reason) {
  InCallback c("OnInboundStreamClose", {ep, path, s, reason});
  Call([&] { return BAXTI_AckCloseInboundStream(ep, path, s); });
}

// Erases the signature so that functions of different types fit in one table. The cast checks
// nothing, and calling through a mismatched type is undefined behaviour, so each function must
// have exactly the signature that its slot is called with.
template <typename F>
BAXTI_Callback Slot(F f) {
  return reinterpret_cast<BAXTI_Callback>(f);
}

// Position alone decides which event a function receives, in this table and the two below; a
// swapped pair still compiles.
const BAXTI_Callback kTable1[BAXTI_TABLE1_SLOTS] = {
    Slot(OnReady),     Slot(OnOffline),    Slot(OnAckRegister), Slot(OnNackRegister),
    Slot(OnAckAttach), Slot(OnNackAttach), Slot(OnGatewayOpen), Slot(OnGatewayClose),
};
// The null at index 4 is a slot the double does not implement. It has to stay, or OnConnect and
// everything after it would move up one slot and be called for the wrong events.
const BAXTI_Callback kTable2[BAXTI_TABLE2_SLOTS] = {
    Slot(OnCreatePath),
    Slot(OnPathOpen),
    Slot(OnSetCapabilities),
    Slot(OnResetCapabilities),
    nullptr,
    Slot(OnConnect),
    Slot(OnDisconnect),
    Slot(OnPathClose),
    Slot(OnIndication),
    Slot(OnSuspend),
    Slot(OnResume),
    Slot(OnCodecRequest),
    Slot(OnAckCodecRequest),
    Slot(OnNackCodecRequest),
};
const BAXTI_Callback kTable3[BAXTI_TABLE3_SLOTS] = {
    Slot(OnOutboundAckOpen), Slot(OnOutboundNackOpen), Slot(OnOutboundAckClose),
    Slot(OnCreateInbound),   Slot(OnInboundOpen),      Slot(OnInboundClose),
};

// A private $KVT_ROOT for the journal file.
class PrivateRoot {
 public:
  PrivateRoot() {
    // A writable array and not a string literal, because mkdtemp replaces the six X characters in
    // place.
    char name[] = "/tmp/kvtbx.XXXXXX";
    if (::mkdtemp(name) != nullptr) dir_ = name;
    ::setenv("KVT_ROOT", dir_.c_str(), 1);
  }
  ~PrivateRoot() {
    ::unsetenv("KVT_ROOT");
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the directory and unset the variable while the other object still relies
  // on them.
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A file that cannot be opened gives an empty string, so a missing journal shows up as a failed
// search in the test and not as an error here.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class BaxtiEmulatorTest : public ::testing::Test {
 protected:
  // The emulator, the double and the journal are process-wide, so scripted answers, scripted
  // results and records from an earlier test are cleared before the next one starts.
  void SetUp() override {
    Emu().SetAnswers({});
    Emu().ClearResults();
    Fw().Reset();
    GetJournal().Clear();
  }

  void TearDown() override {
    // The result is ignored because some tests have already terminated BAXTI. It comes before the
    // check of the violations so that no callback can still add one.
    BAXTI_Terminate();
    GetJournal().CloseFile();
    EXPECT_EQ(Fw().violations(), 0) << Fw().last_violation();
  }

  static Emulator& Emu() { return Emulator::Instance(); }
  // The tables have static storage duration, so the pointers handed over stay valid while BAXTI's
  // thread uses them.
  static std::int32_t Start() { return BAXTI_Initialize("VORX", "BXV", kTable1, kTable2, kTable3); }
  // A failed ASSERT returns from this helper alone; the test records the failure and carries on
  // with its next line. The same holds for RegisterEndpoint.
  static void Idle() { ASSERT_TRUE(Emu().WaitIdle(kWait)); }

  // Registers with type 1, an endpoint media proxy. The mask keeps the second argument within the
  // 16 bits that BAXTI_Register accepts, while the full value is used as the endpoint's id.
  static void RegisterEndpoint(std::uint32_t ep) {
    ASSERT_EQ(BAXTI_Register(1, ep & 0xFFFF, ep), BAXTI_OK);
    Idle();
  }

  // Returns the id the framework gave the path, or 0 when no answer came in time, so callers check
  // for 0 first. The future brings just the result of the creation; the wait for idle afterwards
  // lets the open, its acknowledgement and the capabilities that follow run before the test looks
  // at the path.
  static std::uint32_t OpenPath(std::uint32_t ep, const FarEnd& far_end) {
    std::future<CreateResult> created = Emu().StartPath(ep, far_end);
    if (created.wait_for(kWait) != std::future_status::ready) return 0;
    const CreateResult result = created.get();
    EXPECT_EQ(result.result, BAXTI_OK);
    Idle();
    return result.id;
  }

  // The open value and the number of capabilities are both 3, so a 3 in the arguments of
  // OnPathOpen is the former and one in OnPathSetCapabilities is the latter.
  static FarEnd Far() {
    FarEnd far_end;
    far_end.open_value = 3;
    far_end.caps =
        MakeCaps({BAXTI_CODEC_G729, BAXTI_CODEC_G723_63, BAXTI_CODEC_G711_ALAW}, kFarAddress.ipAddress);
    far_end.address = kFarAddress;
    return far_end;
  }

  // Sets one of the far end's answers; the others keep their defaults.
  static void Script(Answer Answers::*which, const Answer& answer) {
    // Starting from a fresh set means that an answer scripted earlier in the same test goes back
    // to its default.
    Answers answers;
    answers.*which = answer;
    Emu().SetAnswers(answers);
  }

  // The callbacks of these names whose argument at `index` is `id`.
  static std::vector<Seen> SeenFor(std::initializer_list<const char*> names, std::size_t index,
                                   std::int64_t id) {
    std::vector<Seen> out;
    // The result is grouped by name in the order given, not by time. The index must exist in every
    // callback recorded under these names, since at() throws otherwise.
    for (const char* name : names) {
      for (const Seen& s : Fw().Named(name)) {
        if (s.args.at(index) == id) out.push_back(s);
      }
    }
    return out;
  }

  // The results of the calls with this name, oldest first.
  static std::vector<std::int64_t> Results(std::string_view name) {
    std::vector<std::int64_t> out;
    for (const Journal::Entry& e : GetJournal().Find(name)) out.push_back(e.result);
    return out;
  }
};

// Steps through the life cycle in order: calls before the start, refused starts, one good start, a
// second start, the end, and a start after the end.
TEST_F(BaxtiEmulatorTest, InitializeChecksItsArgumentsAndRunsOnce) {
  EXPECT_EQ(BAXTI_Register(1, 1, 1), BAXTI_E_NOT_INITIALISED);
  EXPECT_EQ(Emu().Ready(), BAXTI_E_NOT_INITIALISED);
  EXPECT_EQ(BAXTI_Initialize(nullptr, "BXV", kTable1, kTable2, kTable3), BAXTI_E_NULL_POINTER);
  EXPECT_EQ(BAXTI_Initialize("VORX", "BXV", kTable1, nullptr, kTable3), BAXTI_E_NULL_POINTER);
  // An overlong name is refused outright and not shortened, and like the null pointers it leaves
  // BAXTI uninitialised.
  const std::string long_name(300, 'x');
  EXPECT_EQ(BAXTI_Initialize(long_name.c_str(), "BXV", kTable1, kTable2, kTable3), BAXTI_E_BAD_ARGUMENT);
  EXPECT_FALSE(Emu().initialised());

  ASSERT_EQ(Start(), BAXTI_OK);
  EXPECT_EQ(Emu().application(), "VORX");
  EXPECT_TRUE(GetJournal().WaitFor("OnBaxtiReady", kWait)) << "readiness is reported after start";
  EXPECT_EQ(Start(), BAXTI_E_ALREADY_INITIALISED);

  EXPECT_EQ(BAXTI_Terminate(), BAXTI_OK);
  EXPECT_EQ(BAXTI_Terminate(), BAXTI_E_NOT_INITIALISED);
  EXPECT_EQ(BAXTI_Register(1, 1, 1), BAXTI_E_NOT_INITIALISED);

  // The journal still holds the OnBaxtiReady of the first start. Without this mark the wait below
  // would be met by that old entry and would prove nothing about the second start.
  const std::uint64_t mark = GetJournal().LastSeq();
  ASSERT_EQ(Start(), BAXTI_OK) << "a terminated BAXTI starts again";
  EXPECT_TRUE(GetJournal().WaitFor("OnBaxtiReady", kWait, mark));
}

TEST_F(BaxtiEmulatorTest, NoCallbackRunsOnceTerminateHasReturned) {
  ASSERT_EQ(Start(), BAXTI_OK);
  // At 200 microseconds each, the 2000 indications need at least 0.4 s, so Terminate is called
  // while many are still queued.
  for (std::uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(Emu().Indication(1, 2, kSlowWord, i), BAXTI_OK);
  // Waits until delivery has begun, so that Terminate meets a running thread and not one that has
  // yet to start on the queue.
  ASSERT_TRUE(GetJournal().WaitFor("OnPathIndication", kWait));

  ASSERT_EQ(BAXTI_Terminate(), BAXTI_OK);
  // Taken after Terminate has returned: from here on neither the journal nor the double may gain a
  // callback.
  const std::uint64_t mark = GetJournal().LastSeq();
  const std::size_t delivered = Fw().Count("OnPathIndication");
  EXPECT_EQ(Fw().active(), 0) << "a callback still runs after Terminate returned";

  // Long enough for up to 250 of the slow indications, so a thread that was still working through
  // the queue would show in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Fw().Count("OnPathIndication"), delivered);
  for (const Journal::Entry& e : GetJournal().Entries(mark)) {
    EXPECT_NE(e.kind, Journal::Kind::kCallback) << e.Line();
  }
  EXPECT_EQ(Emu().Indication(1, 2, 0, 0), BAXTI_E_NOT_INITIALISED);
}

TEST_F(BaxtiEmulatorTest, TerminateFromInsideACallbackMakesItTheLast) {
  ASSERT_EQ(Start(), BAXTI_OK);
  ASSERT_EQ(Emu().Indication(1, 2, kTerminateWord, 0), BAXTI_OK);
  // The results are ignored because they depend on timing: an indication is accepted if it is
  // queued before the callback terminates BAXTI and refused after that. Either way it must not be
  // delivered, which the count of 1 below checks.
  for (std::uint32_t i = 1; i <= 10; ++i) Emu().Indication(1, 2, 0, i);  // refused once it has stopped

  // Terminate runs on BAXTI's thread here, so the test learns of it and of its result through the
  // journal. Its sequence number also serves below to skip the OnBaxtiReady of the first start.
  const auto terminate = GetJournal().WaitFor("BAXTI_Terminate", kWait);
  ASSERT_TRUE(terminate);
  EXPECT_EQ(terminate->result, BAXTI_OK);
  ASSERT_TRUE(Emu().WaitIdle(kWait));
  EXPECT_EQ(Fw().Count("OnPathIndication"), 1u);
  EXPECT_FALSE(Emu().initialised());

  ASSERT_EQ(Start(), BAXTI_OK) << "a new start waits for the old thread to end";
  EXPECT_TRUE(GetJournal().WaitFor("OnBaxtiReady", kWait, terminate->seq));
}

TEST_F(BaxtiEmulatorTest, RegistrationIsAnsweredAsScripted) {
  ASSERT_EQ(Start(), BAXTI_OK);
  // One scripted answer and what it should lead to. extra_args are the callback's arguments after
  // the endpoint: the refusal with 42 for endpoint 12 is expected as {12, 42}.
  struct Case {
    const char* what;
    Answer answer;
    const char* callback;  // null: no answer
    std::vector<std::int64_t> extra_args;
    bool registered;
  };
  const Case cases[] = {
      {"acknowledged", Answer::Ack(), "OnEndpointAckRegister", {}, true},
      {"refused", Answer::Nack(42), "OnEndpointNackRegister", {42}, false},
      {"held", Answer::Hold(), nullptr, {}, false},
  };
  // Raised at the top of the loop, so the cases use 11, 12 and 13. After the loop it is still 13,
  // the endpoint whose registration was held, and the rest of the test works on that one.
  std::uint32_t ep = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++ep;
    Script(&Answers::register_endpoint, c.answer);
    EXPECT_EQ(BAXTI_Register(1, 7, ep), BAXTI_OK);
    Idle();
    const auto got = SeenFor({"OnEndpointAckRegister", "OnEndpointNackRegister"}, 0, ep);
    if (c.callback != nullptr) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].name, c.callback);
      std::vector<std::int64_t> args{ep};
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
      EXPECT_EQ(got[0].args, args);
    } else {
      EXPECT_TRUE(got.empty());
    }
    const auto view = Emu().Endpoint(ep);
    // A refused endpoint may be unknown or known but unregistered; both count as not registered
    // here.
    EXPECT_EQ(view.has_value() && view->registered, c.registered);
  }

  // The held registration: no attach before its answer, which the test gives.
  EXPECT_EQ(BAXTI_Attach(ep), BAXTI_E_WRONG_STATE);
  ASSERT_EQ(Emu().AckRegister(ep), BAXTI_OK);
  Idle();
  // One acknowledgement for endpoint 11 from the loop and one for 13 given just now.
  EXPECT_EQ(Fw().Count("OnEndpointAckRegister"), 2u);
  ASSERT_TRUE(Emu().Endpoint(ep));
  EXPECT_TRUE(Emu().Endpoint(ep)->registered);

  // Registering again is "already so" and answered again; a different
  // registration of the same id is refused.
  Emu().SetAnswers({});
  EXPECT_EQ(BAXTI_Register(1, 7, ep), BAXTI_ALREADY);
  // Differs from the registration on record just in its type, 0 instead of 1, which is enough to
  // make it a different one.
  EXPECT_EQ(BAXTI_Register(0, 7, ep), BAXTI_E_WRONG_STATE);
  EXPECT_EQ(BAXTI_Attach(ep), BAXTI_OK);
  EXPECT_EQ(BAXTI_Attach(ep), BAXTI_ALREADY);
  Idle();
  // The repeated registration brought the third acknowledgement; the refused one with type 0
  // brought none.
  EXPECT_EQ(Fw().Count("OnEndpointAckRegister"), 3u);
  EXPECT_EQ(Fw().Count("OnEndpointAckAttach"), 2u);

  EXPECT_EQ(BAXTI_Unregister(ep, 14), BAXTI_OK);
  EXPECT_EQ(BAXTI_Unregister(ep, 14), BAXTI_E_UNKNOWN_ID);
  EXPECT_FALSE(Emu().Endpoint(ep));
}

TEST_F(BaxtiEmulatorTest, GatewayOfAResourceProxyOpensAndCloses) {
  ASSERT_EQ(Start(), BAXTI_OK);
  // Type 0 creates a gateway along with the endpoint. There is no wait here because
  // RegisterEndpoint on the next line waits until both registrations have been answered.
  ASSERT_EQ(BAXTI_Register(0, 0x0123, 20), BAXTI_OK);
  RegisterEndpoint(21);
  ASSERT_TRUE(Emu().Gateway(20));
  EXPECT_FALSE(Emu().Gateway(21)) << "an endpoint media proxy is no gateway";
  EXPECT_EQ(BAXTI_AckOpenGateway(20, 5), BAXTI_E_WRONG_STATE) << "nobody asked";
  EXPECT_EQ(BAXTI_AckOpenGateway(21, 5), BAXTI_E_UNKNOWN_ID);

  ASSERT_EQ(Emu().OpenGateway(20, 0xFFFF), BAXTI_OK);
  Idle();
  EXPECT_EQ(Fw().Named("OnGatewayOpen").at(0).args, (std::vector<std::int64_t>{20, 0xFFFF}));
  EXPECT_EQ(Results("BAXTI_AckOpenGateway").back(), BAXTI_OK);
  EXPECT_TRUE(Emu().Gateway(20)->open);
  // The number comes from the acknowledgement that OnGatewayOpen makes, not from the test.
  EXPECT_EQ(Emu().Gateway(20)->tn, kTn);

  // Changes the number of an open gateway directly, without a callback or a new acknowledgement.
  EXPECT_EQ(BAXTI_GatewayTn(20, 0x77), BAXTI_OK);
  EXPECT_EQ(Emu().Gateway(20)->tn, 0x77u);
  ASSERT_EQ(Emu().CloseGateway(20), BAXTI_OK);
  Idle();
  EXPECT_EQ(Results("BAXTI_AckCloseGateway").back(), BAXTI_OK);
  EXPECT_FALSE(Emu().Gateway(20)->open);
}

TEST_F(BaxtiEmulatorTest, PathTowardsAnEndpointCarriesBothEndsAndItsStreams) {
  ASSERT_EQ(Start(), BAXTI_OK);
  RegisterEndpoint(11);
  const std::uint64_t mark = GetJournal().LastSeq();
  const std::uint32_t path = OpenPath(11, Far());
  ASSERT_NE(path, 0u);

  // Create, open with the far end's value, then the far end's capabilities
  // once the framework acknowledged the open with its own.
  std::vector<std::string> order;
  for (const Journal::Entry& e : GetJournal().Entries(mark)) {
    // OnEndpointCreatePath also has a return entry under the same name; without this filter it
    // would be listed twice.
    if (e.kind != Journal::Kind::kReturn) order.push_back(e.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"OnEndpointCreatePath", "OnPathOpen", "BAXTI_AckOpenPath",
                                             "OnPathSetCapabilities"}));
  EXPECT_EQ(Fw().Named("OnPathOpen").at(0).args, (std::vector<std::int64_t>{11, path, 3}));
  EXPECT_EQ(Fw().Named("OnPathSetCapabilities").at(0).args, (std::vector<std::int64_t>{11, path, 3}));
  auto view = Emu().Path(11, path);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->open);
  // This end's capabilities arrived with BAXTI_AckOpenPath, so the count is that of own_caps, 2,
  // and not the far end's 3.
  EXPECT_EQ(view->this_end_caps.count, Fw().own_caps.count);

  // The far end connects and opens its stream towards the endpoint.
  ASSERT_EQ(Emu().Connect(11, path, 1), BAXTI_OK);
  // For inbound streams the framework chooses the id: the future delivers what OnCreateInbound
  // wrote, and the open follows with that id.
  auto inbound_future = Emu().StartInboundStream(11, path, BAXTI_CODEC_G729, 2, kFarAddress);
  ASSERT_EQ(inbound_future.wait_for(kWait), std::future_status::ready);
  const CreateResult inbound = inbound_future.get();
  ASSERT_EQ(inbound.result, BAXTI_OK);
  Idle();
  const auto far_words = Words(kFarAddress);
  EXPECT_EQ(
      Fw().Named("OnInboundStreamOpen").at(0).args,
      (std::vector<std::int64_t>{11, path, inbound.id, BAXTI_CODEC_G729, 2, far_words[0], far_words[1]}));
  view = Emu().Path(11, path);
  EXPECT_EQ(view->direction, 1);
  // The flag turned true because OnInboundOpen acknowledged the stream.
  EXPECT_TRUE(view->inbound.at(inbound.id));

  // The endpoint's outbound stream is acknowledged with the far end's address.
  const auto own = Words(kOwnAddress);
  // In the other direction the caller brings the stream id, here 500. The repeated open below does
  // not create a second stream but is acknowledged again, hence two acknowledgements.
  EXPECT_EQ(BAXTI_OpenOutboundStream(11, path, 500, BAXTI_CODEC_G729, 2, own[0], own[1]), BAXTI_OK);
  EXPECT_EQ(BAXTI_OpenOutboundStream(11, path, 500, BAXTI_CODEC_G729, 2, own[0], own[1]), BAXTI_ALREADY);
  Idle();
  const auto acks = Fw().Named("OnOutboundStreamAckOpen");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].args, (std::vector<std::int64_t>{11, path, 500, far_words[0], far_words[1]}));
  EXPECT_EQ(Emu().Path(11, path)->outbound.at(500).codec, BAXTI_CODEC_G729);
  EXPECT_EQ(BAXTI_CloseOutboundStream(11, path, 500, 4), BAXTI_OK);
  EXPECT_EQ(BAXTI_CloseOutboundStream(11, path, 500, 4), BAXTI_ALREADY);
  Idle();
  EXPECT_EQ(Fw().Count("OnOutboundStreamAckClose"), 2u);

  // The far end closes its stream, then the path.
  ASSERT_EQ(Emu().CloseInboundStream(11, path, inbound.id, 4), BAXTI_OK);
  Idle();
  // A closed inbound stream stays in the map with its flag false, so at() still finds it.
  EXPECT_FALSE(Emu().Path(11, path)->inbound.at(inbound.id));
  ASSERT_EQ(Emu().ClosePath(11, path, 4), BAXTI_OK);
  Idle();
  EXPECT_FALSE(Emu().Path(11, path));
  // Comparing with a list of one OK shows both that the double's answer was accepted and that it
  // was given exactly once.
  for (const char* answer : {"BAXTI_AckOpenPath", "BAXTI_AckOpenInboundStream", "BAXTI_AckCloseInboundStream",
                             "BAXTI_AckClosePath"}) {
    EXPECT_EQ(Results(answer), (std::vector<std::int64_t>{BAXTI_OK})) << answer;
  }
}

TEST_F(BaxtiEmulatorTest, ACallTakesEachSideThroughOpenCapsConnectAndInboundOpenThenReleasesIt) {
  ASSERT_EQ(Start(), BAXTI_OK);
  RegisterEndpoint(11);
  RegisterEndpoint(12);
  // Runs the same call with the capabilities sent before and after the connect. The second round
  // also shows that the endpoints can be used again after a release.
  for (bool caps_after_connect : {false, true}) {
    SCOPED_TRACE(caps_after_connect ? "caps after Connect" : "caps before Connect");
    // Clears the records together with the id counter. Path ids start at 100 again in the second
    // round, so callbacks left from the first would match the same ids and break the check for a
    // single OnInboundStreamOpen.
    Fw().Reset();
    // The journal is not cleared between the rounds, so this mark separates them.
    const std::uint64_t start = GetJournal().LastSeq();
    CallOptions options;
    options.caps_after_connect = caps_after_connect;
    const CallResult call = Emu().ConnectEndpoints(11, 12, options).get();
    ASSERT_EQ(call.result, BAXTI_OK);
    ASSERT_NE(call.call, 0u);
    Idle();
    EXPECT_EQ(Emu().OpenPathCount(), 2);
    // Both sides offer own_caps, so the first entry wins: G711_ULAW with 2 desired frames per
    // packet, at the address 10.0.0.3.
    const CapEntry& chosen = Fw().own_caps.entries[0];
    const auto words = Words(chosen.firstAddress);
    for (const CallSide& side : call.sides) {
      std::vector<std::string> sequence;
      // Picks the callbacks for one side by endpoint and path. The size is tested first because
      // some callbacks have fewer than two arguments. The two Create callbacks just ask for ids
      // and are left out of the sequence.
      for (const Journal::Entry& e : GetJournal().Entries(start))
        if (e.kind == Journal::Kind::kCallback && e.args.size() >= 2 && e.args[0] == side.endpoint &&
            e.args[1] == side.path && e.name != "OnPathCreateInboundStream" && e.name != "OnEndpointCreatePath")
          sequence.push_back(e.name);
      const std::vector<std::string> wanted =
          caps_after_connect
              ? std::vector<std::string>{"OnPathOpen", "OnPathConnect", "OnPathSetCapabilities", "OnInboundStreamOpen"}
              : std::vector<std::string>{"OnPathOpen", "OnPathSetCapabilities", "OnPathConnect", "OnInboundStreamOpen"};
      EXPECT_EQ(sequence, wanted);
      const auto opened = SeenFor({"OnInboundStreamOpen"}, 1, side.path);
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0].args, (std::vector<std::int64_t>{side.endpoint, side.path, side.inbound, chosen.codec,
                                                           chosen.desiredFramesPerPacket, words[0], words[1]}));
      // Each side sees the capabilities that the other side acknowledged with, so the count is 2.
      EXPECT_EQ(Emu().Path(side.endpoint, side.path)->far_end_caps->count, Fw().own_caps.count)
          << "the far side's own caps";
    }

    const std::uint64_t release = GetJournal().LastSeq();
    ASSERT_EQ(Emu().Release(call.call, 4), BAXTI_OK);
    Idle();
    std::vector<std::string> steps;
    // Writes each step with its endpoint, which shows that the release goes stage by stage over
    // both sides: both disconnect, then both streams close, then both paths.
    for (const Journal::Entry& e : GetJournal().Entries(release))
      if (e.kind == Journal::Kind::kCallback) steps.push_back(e.name + " " + std::to_string(e.args.at(0)));
    EXPECT_EQ(steps, (std::vector<std::string>{"OnPathDisconnect 11", "OnPathDisconnect 12", "OnInboundStreamClose 11",
                                               "OnInboundStreamClose 12", "OnPathClose 11", "OnPathClose 12"}));
    EXPECT_EQ(Emu().OpenPathCount(), 0);
    EXPECT_EQ(Emu().Release(call.call, 4), BAXTI_E_UNKNOWN_ID);
  }

  // A side the framework refuses: no call, and the side already made is closed.
  Fw().Reset();
  // The path for endpoint 11 is created before the second side is refused, so it has to be closed
  // again. Its id is still reported in sides[0], which the checks below use.
  const CallResult refused = Emu().ConnectEndpoints(11, kRefusingEndpoint).get();
  EXPECT_EQ(refused.result, kRefusal);
  EXPECT_EQ(refused.call, 0u);
  Idle();
  const auto closed = Fw().Named("OnPathClose");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].args, (std::vector<std::int64_t>{11, refused.sides[0].path, 4}));
  EXPECT_FALSE(Emu().Path(11, refused.sides[0].path).has_value());
  // Even endpoint 11 saw no open, so neither path is opened until both have been created.
  EXPECT_EQ(Fw().Count("OnPathOpen"), 0u);
}

TEST_F(BaxtiEmulatorTest, OutboundOpensAreAnsweredAsScripted) {
  ASSERT_EQ(Start(), BAXTI_OK);
  RegisterEndpoint(11);
  FarEnd plain;  // no address of its own: the framework's comes back
  const std::uint32_t path = OpenPath(11, plain);
  ASSERT_NE(path, 0u);
  const auto own = Words(kOwnAddress);
  struct Case {
    const char* what;
    Answer answer;
    const char* callback;
    std::int64_t last_arg;
  };
  const Case cases[] = {
      {"acknowledged", Answer::Ack(), "OnOutboundStreamAckOpen", own[1]},
      {"refused", Answer::Nack(9), "OnOutboundStreamNackOpen", 9},
      {"held", Answer::Hold(), nullptr, 0},
  };
  // Raised before use, so the cases use 601, 602 and 603; after the loop it names the held stream
  // 603.
  std::uint32_t stream = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++stream;
    Script(&Answers::open_outbound_stream, c.answer);
    EXPECT_EQ(BAXTI_OpenOutboundStream(11, path, stream, BAXTI_CODEC_G711_ULAW, 2, own[0], own[1]), BAXTI_OK);
    Idle();
    // The stream is argument 2 in both callbacks, after the endpoint and the path.
    const auto got = SeenFor({"OnOutboundStreamAckOpen", "OnOutboundStreamNackOpen"}, 2, stream);
    if (c.callback == nullptr) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, c.callback);
    // The last argument is the second address word in an acknowledgement and the reason in a
    // refusal. With no address at the far end, own[1] comes back.
    EXPECT_EQ(got[0].args.back(), c.last_arg);
  }
  // The held open is answered by the test.
  EXPECT_FALSE(Emu().Path(11, path)->outbound.at(stream).open);
  ASSERT_EQ(Emu().AckOpenOutboundStream(11, path, stream, kFarAddress), BAXTI_OK);
  Idle();
  EXPECT_TRUE(Emu().Path(11, path)->outbound.at(stream).open);
  // 603 - 1 is 602, the stream that was refused in the loop.
  EXPECT_EQ(Emu().Path(11, path)->outbound.count(stream - 1), 0u) << "a refused stream is forgotten";
}

TEST_F(BaxtiEmulatorTest, TheFarEndAnswersCodecRequestsResetsAndDisconnects) {
  ASSERT_EQ(Start(), BAXTI_OK);
  RegisterEndpoint(11);
  const std::uint32_t path = OpenPath(11, Far());
  ASSERT_NE(path, 0u);

  EXPECT_EQ(BAXTI_CodecRequest(11, path, Fw().own_caps), BAXTI_OK);
  Idle();
  // The 3 is the count of the far end's capabilities. The request carried own_caps with 2 entries,
  // so the answer is not an echo of it.
  EXPECT_EQ(Fw().Named("OnPathAckCodecRequest").at(0).args, (std::vector<std::int64_t>{11, path, 3}));
  Script(&Answers::codec_request, Answer::Nack(9));
  EXPECT_EQ(BAXTI_CodecRequest(11, path, Fw().own_caps), BAXTI_OK);
  Idle();
  EXPECT_EQ(Fw().Named("OnPathNackCodecRequest").at(0).args, (std::vector<std::int64_t>{11, path, 9}));

  // The far end's own request waits for the framework's single answer.
  ASSERT_EQ(Emu().CodecRequest(11, path, *Far().caps), BAXTI_OK);
  Idle();
  // OnCodecRequest gives no answer itself, so the request is still open here. The first answer
  // uses it up and the second finds nothing to answer.
  EXPECT_EQ(BAXTI_AckCodecRequest(11, path, Fw().own_caps), BAXTI_OK);
  EXPECT_EQ(BAXTI_AckCodecRequest(11, path, Fw().own_caps), BAXTI_E_WRONG_STATE);

  // After a reset from either side, the far end's capabilities follow the
  // framework's new ones.
  std::size_t far_caps = Fw().Count("OnPathSetCapabilities");
  // Starts a chain on BAXTI's thread: OnResetCapabilities sets own_caps again, and that brings the
  // far end's set. The expected count therefore rises by one for this reset and by one for the
  // reset below.
  ASSERT_EQ(Emu().ResetCapabilities(11, path), BAXTI_OK);
  Idle();
  EXPECT_EQ(Fw().Count("OnPathSetCapabilities"), ++far_caps);
  EXPECT_EQ(BAXTI_ResetPathCapabilities(11, path), BAXTI_OK);
  // A reset by the framework empties this end's set at once; nothing is sent on until
  // BAXTI_SetPathCapabilities fills it again.
  EXPECT_EQ(Emu().Path(11, path)->this_end_caps.count, 0);
  EXPECT_EQ(BAXTI_SetPathCapabilities(11, path, Fw().own_caps), BAXTI_OK);
  Idle();
  EXPECT_EQ(Fw().Count("OnPathSetCapabilities"), ++far_caps);
  EXPECT_EQ(BAXTI_SetPathCapabilities(11, path, Fw().own_caps), BAXTI_OK);
  Idle();
  EXPECT_EQ(Fw().Count("OnPathSetCapabilities"), far_caps) << "only once per reset";

  // Gives the path a direction other than 0, so that the 0 at the end shows the effect of the
  // disconnect.
  ASSERT_EQ(Emu().Connect(11, path, 2), BAXTI_OK);
  Idle();
  EXPECT_EQ(BAXTI_NotifyDisconnect(11, path, 11), BAXTI_OK);
  Idle();
  EXPECT_EQ(Fw().Named("OnPathDisconnect").at(0).args, (std::vector<std::int64_t>{11, path}));
  EXPECT_EQ(Emu().Path(11, path)->direction, 0);
}

TEST_F(BaxtiEmulatorTest, AnswersNeedAQuestionAndRepliesForUnheldPathsAreTaken) {
  ASSERT_EQ(Start(), BAXTI_OK);
  RegisterEndpoint(11);
  const std::uint32_t path = OpenPath(11, Far());
  ASSERT_NE(path, 0u);
  // The path and endpoint exist but nothing is waiting for these answers, which gives the
  // wrong-state result. Answers that name a stream or path BAXTI does not know get the unknown-id
  // result instead.
  EXPECT_EQ(BAXTI_AckClosePath(11, path), BAXTI_E_WRONG_STATE);
  EXPECT_EQ(BAXTI_NackOpenPath(11, path, 13), BAXTI_E_WRONG_STATE);
  EXPECT_EQ(BAXTI_AckCodecRequest(11, path, Fw().own_caps), BAXTI_E_WRONG_STATE);
  EXPECT_EQ(BAXTI_AckOpenInboundStream(11, path, 999, 0, 0), BAXTI_E_UNKNOWN_ID);
  EXPECT_EQ(BAXTI_AckClosePath(11, 4242), BAXTI_E_UNKNOWN_ID);
  EXPECT_TRUE(Emu().Path(11, path)->open) << "refused answers change nothing";

  // An open towards a path the framework does not hold draws its refusal.
  ASSERT_EQ(Emu().OpenPath(11, 4242, FarEnd{}), BAXTI_OK);
  Idle();
  // The condition on argument 1 is needed because the test's own BAXTI_NackOpenPath above is in
  // the journal too, with a different path and a refused result.
  const auto nack = GetJournal().WaitFor("BAXTI_NackOpenPath", kWait, 0,
                                         [](const Journal::Entry& e) { return e.args.at(1) == 4242; });
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->result, BAXTI_OK);
  EXPECT_EQ(nack->args.at(2), 13);
  EXPECT_FALSE(Emu().Path(11, 4242));
}

TEST_F(BaxtiEmulatorTest, EveryArgumentIsCheckedFirst) {
  ASSERT_EQ(Start(), BAXTI_OK);
  RegisterEndpoint(11);
  const std::uint32_t path = OpenPath(11, Far());
  ASSERT_NE(path, 0u);
  CapSet too_many = Fw().own_caps;
  // Just the count is changed; the check must reject it before the entries are read.
  too_many.count = 13;
  CapSet negative = Fw().own_caps;
  negative.count = -1;
  CapEntry entry{};
  struct Case {
    const char* what;
    // Wrapped in a function so that building the table makes no calls. They all run in the loop
    // below, after the mark has been taken.
    std::function<std::int32_t()> call;
    std::int32_t result;
  };
  // Each case spoils an argument or names an id that does not exist. 0x10000 is the first value
  // that no longer fits in 16 bits. The case with that tn also shows the order of the checks:
  // endpoint 11 is no gateway, yet the result is the bad argument and not the unknown id.
  const Case cases[] = {
      {"endpoint type 2", [] { return BAXTI_Register(2, 1, 30); }, BAXTI_E_BAD_ARGUMENT},
      {"endpointId beyond 16 bits", [] { return BAXTI_Register(1, 0x10000, 30); }, BAXTI_E_BAD_ARGUMENT},
      {"endpoint 0", [] { return BAXTI_Register(1, 1, 0); }, BAXTI_E_UNKNOWN_ID},
      {"attach to nobody", [] { return BAXTI_Attach(77); }, BAXTI_E_UNKNOWN_ID},
      {"gateway 0", [] { return BAXTI_GatewayTn(0, 1); }, BAXTI_E_UNKNOWN_ID},
      {"tn beyond 16 bits", [] { return BAXTI_AckOpenGateway(11, 0x10000); }, BAXTI_E_BAD_ARGUMENT},
      {"path 0", [&] { return BAXTI_AckOpenPath(11, 0, Fw().own_caps); }, BAXTI_E_UNKNOWN_ID},
      {"13 entries", [&] { return BAXTI_SetPathCapabilities(11, path, too_many); }, BAXTI_E_BAD_ARGUMENT},
      {"negative count", [&] { return BAXTI_CodecRequest(11, path, negative); }, BAXTI_E_BAD_ARGUMENT},
      {"unknown path", [] { return BAXTI_NotifyDisconnect(11, 4242, 11); }, BAXTI_E_UNKNOWN_ID},
      {"stream 0", [&] { return BAXTI_OpenOutboundStream(11, path, 0, 0, 2, 0, 0); }, BAXTI_E_UNKNOWN_ID},
      {"unknown codec", [&] { return BAXTI_OpenOutboundStream(11, path, 5, 9, 2, 0, 0); },
       BAXTI_E_BAD_ARGUMENT},
      {"no frames", [&] { return BAXTI_OpenOutboundStream(11, path, 5, 0, 0, 0, 0); }, BAXTI_E_BAD_ARGUMENT},
      {"close stream 0", [&] { return BAXTI_CloseOutboundStream(11, path, 0, 4); }, BAXTI_E_UNKNOWN_ID},
      {"inbound stream 0", [&] { return BAXTI_AckCloseInboundStream(11, path, 0); }, BAXTI_E_UNKNOWN_ID},
      {"select into nothing",
       [&] { return BAXTI_SelectCodec(Fw().own_caps, Fw().own_caps, &entry, nullptr); },
       BAXTI_E_NULL_POINTER},
      {"text into nothing", [&] { return BAXTI_CapEntryText(entry, nullptr, 256); }, BAXTI_E_NULL_POINTER},
  };
  const std::uint64_t mark = GetJournal().LastSeq();
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
  Idle();
  // One entry per case is the call itself; a callback provoked by a refused call would make the
  // count larger.
  EXPECT_EQ(GetJournal().Entries(mark).size(), std::size(cases)) << "refused calls answer nothing";
  EXPECT_FALSE(Emu().Endpoint(30));
}

TEST_F(BaxtiEmulatorTest, JournalKeepsCallsAndCallbacksInCausalOrder) {
  // Has to exist before OpenFile, because the journal's relative name is resolved under KVT_ROOT.
  PrivateRoot root;
  ASSERT_EQ(GetJournal().OpenFile("logs/baxti.journal"), err::kSuccess);
  ASSERT_EQ(Start(), BAXTI_OK);
  ASSERT_EQ(BAXTI_Register(1, 5, 3), BAXTI_OK);
  Idle();

  const auto calls = GetJournal().Find("BAXTI_Register");
  ASSERT_EQ(calls.size(), 1u);
  const Journal::Entry& call = calls[0];
  EXPECT_EQ(call.kind, Journal::Kind::kCall);
  EXPECT_EQ(call.args, (std::vector<std::int64_t>{1, 5, 3})) << "in the order of the C arguments";
  EXPECT_EQ(call.Line(), "#" + std::to_string(call.seq) + " call BAXTI_Register(1, 5, 3) = 0");
  const auto ack = GetJournal().WaitFor("OnEndpointAckRegister", kWait);
  ASSERT_TRUE(ack);
  // The callback runs on another thread, so the sequence numbers are what proves the order.
  EXPECT_GT(ack->seq, call.seq) << "an answer comes after the call that caused it";
  EXPECT_EQ(ack->Line(), "#" + std::to_string(ack->seq) + " callback OnEndpointAckRegister(3)");

  const std::uint32_t path = OpenPath(3, FarEnd{});
  const auto created = GetJournal().Find("OnEndpointCreatePath");
  ASSERT_EQ(created.size(), 2u) << "the callback and its return";
  EXPECT_EQ(created[1].kind, Journal::Kind::kReturn);
  // The return entry carries the id that the callback handed out, so it matches what OpenPath
  // returned.
  EXPECT_EQ(created[1].args, (std::vector<std::int64_t>{path}));
  // Capabilities are journalled as text: 2 entries, priority 1, complete, then per codec the
  // jitter setting and the desired and maximum frames, 2/6 from MakeCaps.
  EXPECT_NE(
      GetJournal().Find("BAXTI_AckOpenPath").at(0).Line().find("[2 p1 complete: G711_ULAW jb2 2/6; G729"),
      std::string::npos);

  BAXTI_CodecName(BAXTI_CODEC_G729);
  EXPECT_EQ(GetJournal().Find("BAXTI_CodecName").at(0).note, "BAXTI_CODEC_G729");

  // Closed before reading so that buffered lines have reached the file.
  GetJournal().CloseFile();
  const std::string text = ReadAll(root.dir() / "logs/baxti.journal");
  EXPECT_NE(text.find(call.Line() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(ack->Line() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("call BAXTI_Initialize() = 0 \"VORX BXV\""), std::string::npos) << text;

  // Names that are empty, absolute or lead out of the root are refused. The last one begins inside
  // logs but climbs two levels, so looking at the start of the name alone would not be enough.
  for (const char* name : {"", "../baxti.journal", "/tmp/baxti.journal", "logs/../../x"}) {
    EXPECT_EQ(GetJournal().OpenFile(name), err::kInvalidParameter) << name;
  }
}

TEST_F(BaxtiEmulatorTest, JournalFileFromTheEnvironment) {
  PrivateRoot root;
  ::setenv("KVT_BAXTI_JOURNAL", "baxti.journal", 1);
  // The variable is read during the start, so it can be unset right after it and does not reach
  // later tests.
  ASSERT_EQ(Start(), BAXTI_OK);
  ::unsetenv("KVT_BAXTI_JOURNAL");
  // Waits for the callback before the file is closed, or its line might be missing from the text.
  EXPECT_TRUE(GetJournal().WaitFor("OnBaxtiReady", kWait));
  GetJournal().CloseFile();
  const std::string text = ReadAll(root.dir() / "baxti.journal");
  EXPECT_NE(text.find("call BAXTI_Initialize() = 0 \"VORX BXV\""), std::string::npos) << text;
  EXPECT_NE(text.find("callback OnBaxtiReady()"), std::string::npos) << text;
}

}  // namespace
}  // namespace kvt::baxti

namespace kvt::baxti {
namespace {

// Scripts what the functions themselves return, unlike SetAnswers, which scripts the far side's
// later callbacks.
TEST_F(BaxtiEmulatorTest, ScriptedResultsReplaceWhatACallReturns) {
  // A scripted failure of Initialize starts nothing.
  Emu().SetResult(Fn::kInitialize, 77);
  EXPECT_EQ(Start(), 77);
  EXPECT_FALSE(Emu().initialised());
  // The scripted 77 would otherwise apply to the next start as well.
  Emu().ClearResults();
  ASSERT_EQ(Start(), BAXTI_OK);
  Idle();

  // "Already so" (2) still does the call's work and answers; any other
  // scripted failure does nothing else.
  Emu().SetResult(Fn::kRegister, BAXTI_ALREADY);
  EXPECT_EQ(BAXTI_Register(1, 7, 21), BAXTI_ALREADY);
  Idle();
  EXPECT_EQ(SeenFor({"OnEndpointAckRegister"}, 0, 21).size(), 1u);
  ASSERT_TRUE(Emu().Endpoint(21));
  // 7 is neither OK nor "already so", so endpoint 22 must be neither created nor answered.
  Emu().SetResult(Fn::kRegister, 7);
  EXPECT_EQ(BAXTI_Register(1, 8, 22), 7);
  Idle();
  EXPECT_TRUE(SeenFor({"OnEndpointAckRegister", "OnEndpointNackRegister"}, 0, 22).empty());
  EXPECT_FALSE(Emu().Endpoint(22));

  Emu().SetResult(Fn::kUnregister, BAXTI_ALREADY);
  EXPECT_EQ(BAXTI_Unregister(21, 14), BAXTI_ALREADY);
  EXPECT_FALSE(Emu().Endpoint(21)) << "the unregistration itself was done";
  // With the script gone the real result shows again: endpoint 21 is unknown, because the scripted
  // call did remove it.
  Emu().ClearResults();
  EXPECT_EQ(BAXTI_Unregister(21, 14), BAXTI_E_UNKNOWN_ID);
}

}  // namespace
}  // namespace kvt::baxti
