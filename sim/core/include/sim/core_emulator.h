#pragma once
// The telephony core and the media card at the far end of the switch link, as
// kvt-core-emu plays them: it answers the switch-link protocol of
// outside/zebcsi_link.h, keeps the channel table, answers the start-up
// queries, records everything in a journal and lets tests script it.
//
// Messages arriving on a channel go first through the scripted rules ("when
// this arrives on that channel, answer so"), then through the handlers of the
// channel's kind (WELQ, stimulus, line dial, media); a later handler for DN
// registration or displays is one more entry in that table.
//
// The emulator knows no socket: frames come in through HandleFrame and go out
// through the sender of the link that is up. Every member may be called from
// any thread.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outside/zebcsi.h"
#include "outside/zebcsi_link.h"
#include "platform/errors.h"

namespace kvt::sim {

using Bytes = std::vector<std::uint8_t>;

// Where a channel's messages are taken.
enum class ChannelKind : std::uint8_t { kWelq, kStimulus, kLineDial, kMedia };
std::string_view KindName(ChannelKind kind);  // "welq", "stim", "dial", "media"

struct Channel {
  std::uint16_t handle = 0;
  std::uint16_t tn = 0;
  std::uint16_t channel_class = 0;
  std::uint16_t type = 0;
  ChannelKind kind = ChannelKind::kStimulus;
  std::optional<std::size_t> address;  // index of the client address given on it
};

// The answer to the software version query.
struct VersionReply {
  bool answer = true;
  std::uint8_t release = 70;  // above 67: the long address form
  std::uint8_t variation = 1;
  std::uint8_t index = 0;     // the KX64 configuration is at byte 52 + index
  std::uint8_t language = 0;
  std::uint8_t kx64 = 1;
  std::optional<std::uint8_t> length;  // the length byte; default 53 + index
};

// The client addresses the core gives out, one per stimulus channel asked.
struct AddressPool {
  unsigned count = zebcsi::kLastHandle;
  std::uint16_t first_base = 0x0401;
  std::uint16_t second_base = 0x0001;
};

// "When a message that starts with `match` arrives on `on`, send `replies`
// (and, with `echo`, the message itself) back on `to` and answer the send
// with `result`", `times` times (or always).
struct Rule {
  unsigned id = 0;
  std::optional<ChannelKind> kind;      // none: any kind
  std::optional<std::uint16_t> handle;  // a single channel
  std::vector<std::optional<std::uint8_t>> match;  // prefix; nullopt = any byte
  std::vector<Bytes> replies;
  bool echo = false;
  std::optional<std::uint16_t> to;  // none: the channel it came on
  err::Code result = 0;
  std::optional<unsigned> times;
  unsigned used = 0;
};

// A control command's answer: output lines and a code.
struct CommandAnswer {
  err::Code code = 0;
  std::string text;
  std::vector<std::string> lines;
};

// ---- The core's side of the IP sets -------------------------------------------

// The five bytes of a set's hardware id that the core's requests carry (the
// set's id bytes 3-7); the core answers each set by them.
using SetId = std::array<std::uint8_t, 5>;

// A set the core knows: listed in the registration information under its
// class, and given its DN when its hardware-id request comes.
struct KnownSet {
  std::string dn;                      // decimal digits, 1 to 8
  std::uint8_t ras_class = 0x02;       // the registration class it is listed under
  std::array<std::uint8_t, 6> hwid{};  // the core's hardware id: the set's id bytes 2-7
  SetId id() const { return {hwid[1], hwid[2], hwid[3], hwid[4], hwid[5]}; }
};

// How the core answers one set.
struct SetScript {
  bool answer = true;    // false: its hardware-id request goes unanswered
  bool busy = false;     // the hardware-id answer carries the busy marker
  std::optional<std::uint8_t> refuse;  // its DN registration refused with this result code
  bool invalid_dn = false;             // ... or refused as an invalid DN (no result code)
  bool boot = true;      // the boot dialogue once the set has its DN
  bool online = true;    // the boot ends with the on-line notice
  std::optional<std::uint16_t> stnx, lad;  // the on-line notice's; by default from the channel
  std::string display;   // a display text the boot sends before the on-line notice
};

struct RegistrationOptions {
  bool answer_queries = true;    // the registration-information queries
  std::uint8_t dn_length = 0;    // the digits a registered DN must have; 0: any
  std::uint32_t auto_first = 3001;  // automatic assignment gives DNs from here up
  unsigned auto_count = 100;
};

// Where one set's dialogue with the core stands (by its stimulus channel).
enum class SetPhase : std::uint8_t {
  kAsked,      // its hardware id was asked for
  kNewSet,     // unknown to the core: waiting for a DN registration
  kRefused,    // its last registration was refused
  kBusy,       // answered busy
  kDnGiven,    // given its DN; waiting for the set to boot
  kReset,      // B1 reset sent
  kIdentify,   // identify sent
  kHwid,       // 0x5E sent
  kDisplay,    // the display text sent
  kOnLine,     // on-line notice sent
};
std::string_view PhaseName(SetPhase phase);

// Where a set stands in a call the core plays between two of its sets.
enum class CallPhase : std::uint8_t {
  kIdle,
  kDialling,   // off hook, dial tone, digits collected
  kCalling,    // the called set rings; ringback
  kRinging,    // this set rings
  kConnected,  // answered
  kBusy,       // the number is busy or unknown; busy tone until on hook
};
std::string_view CallPhaseName(CallPhase phase);

struct SetProgress {
  std::uint16_t handle = 0;
  int set_index = -1;  // VORX's index, from its requests
  SetId id{};
  std::string dn;
  SetPhase phase = SetPhase::kAsked;
  std::uint16_t stnx = 0, lad = 0;  // as the on-line notice gave them
  // The periodic duties: sanity probes sent and still unanswered.
  unsigned sanity_sent = 0, sanity_missed = 0, sanity_answered = 0;
  CallPhase call = CallPhase::kIdle;
  std::string digits;         // dialled so far
  std::uint16_t peer = 0;     // the other set's channel in a call
  // The latest one-byte stimuli of the set on line, with the steady clock's
  // time of their arrival (comparable between processes on this machine).
  struct Stimulus {
    std::int64_t steady_ns = 0;
    std::uint8_t byte = 0;
  };
  std::deque<Stimulus> stimuli;
};

// What the core shows an idle set when it comes on line ('_' in texts from
// the control socket is a blank).
struct IdleScreen {
  std::vector<std::string> key_labels = {"Line 1"};
  std::string line3;
  std::string softkeys = "Park  Fwd   Conf";
  bool keep_alive = true;
};

struct CoreOptions {
  unsigned channel_limit = zebcsi::kLastHandle;
  std::uint16_t welq_status = 1;
  VersionReply version;
  AddressPool addresses;
  RegistrationOptions registration;
  IdleScreen idle;
  // The journal file; empty: $KVT_ROOT/logs/kvt-core-emu.journal.
  std::filesystem::path journal_file;
  bool journal_on_file = true;  // false: in memory only
};

class CoreEmulator {
 public:
  // Writes one frame to the link; false when the link is gone.
  using Sender = std::function<bool(const Bytes& frame)>;
  // Writes frames in order, as many at once as the link takes; false when
  // the link is gone.
  using BatchSender = std::function<bool(std::span<const Bytes> frames)>;
  // A channel message handler: true when it took the message.
  using Handler = std::function<bool(CoreEmulator& core, const Channel& channel, std::span<const std::uint8_t> data)>;

  explicit CoreEmulator(CoreOptions options = {});
  CoreEmulator(const CoreEmulator&) = delete;
  CoreEmulator& operator=(const CoreEmulator&) = delete;

  // A link came up / went down. `drop` ends the link's connection without
  // waiting (the "drop" command). Down closes every channel: a new link
  // starts with an empty table, as after a restart of the driver. Without a
  // batch sender the frames of HandleFrames go one by one to `sender`.
  void LinkUp(Sender sender, std::function<void()> drop = {}, BatchSender batch_sender = {});
  void LinkDown();
  bool link_up() const;

  // One frame from the library; the reply and any events go to the sender.
  void HandleFrame(std::span<const std::uint8_t> bytes);
  // Frames the link had waiting, handled in order. Their journal lines
  // reach the file in one write, before any reply or event they cause goes
  // to the sender.
  void HandleFrames(std::span<const std::span<const std::uint8_t>> frames);

  // One control command line ("welq 7401...", "rule on=stim match=74 ...").
  CommandAnswer Command(std::string_view line);
  // The first words that Command takes.
  static std::vector<std::string> CommandNames();

  // A command of a part in a file of its own, tried before the built-in
  // ones: it answers nullopt for a line that is not its own. It runs with
  // the emulator's lock held, as handlers do. `help` joins the help list.
  using ExtraCommand = std::function<std::optional<CommandAnswer>(CoreEmulator& core, std::string_view args)>;
  void AddCommand(std::string name, std::vector<std::string> help, ExtraCommand run);
  // The built-in commands' names and those added.
  std::vector<std::string> AllCommandNames() const;
  // A journal line; for handlers and added commands (the lock held).
  void Note(const std::string& entry);

  // Adds a handler for messages on channels of `kind`, after those there.
  void AddHandler(ChannelKind kind, std::string name, Handler handler);

  // Sends a data event on a channel (0xFFFF: WELQ); false when no link is up.
  // For handlers, which run with the emulator's lock held.
  bool SendData(std::uint16_t handle, std::span<const std::uint8_t> data);
  // Media data out of the DSP on a channel; false when no link is up.
  bool SendMediaData(std::uint16_t handle, std::span<const std::uint8_t> data);

  // Journal lines numbered above `after`, oldest first: "12 rx open ...".
  std::vector<std::string> Journal(std::uint64_t after = 0) const;
  const std::filesystem::path& journal_file() const { return journal_file_; }
  std::vector<Channel> Channels() const;

  // The sets the core knows (a DN known already is replaced).
  void AddKnownSet(const KnownSet& set);
  bool RemoveKnownSet(std::string_view dn);
  std::vector<KnownSet> KnownSets() const;
  // How the core answers the set `id` from now on.
  void ScriptSet(const SetId& id, const SetScript& script);
  void SetRegistrationOptions(const RegistrationOptions& options);
  // Every set that asked the core, by channel.
  std::vector<SetProgress> Sets() const;
  // The periodic duties, once: a sanity probe and the keep-DN-alive for
  // every set on line; a set that left three probes unanswered is journaled.
  void Tick();
  // The call script as if the set with `dn` sent the stimulus: off hook
  // (0xCF), a digit key (0x81-0x8A), on hook (0xCE). False: no such set.
  bool SetStimulus(std::string_view dn, std::uint8_t stimulus);

 private:
  struct HandlerEntry {
    std::string name;
    Handler handler;
  };
  // With mutex_ held, from here on.
  void Record(const std::string& entry);
  bool Emit(std::uint16_t type, const Bytes& body);
  // Every frame to the library passes here: to the sender, or to the batch
  // that HandleFrames sends after its journal lines.
  bool Send(Bytes frame);
  void HandleFrameLocked(std::span<const std::uint8_t> bytes);
  void Reply(const zebcsi::link::Frame& request, err::Code result, const Bytes& payload = {});
  std::optional<err::Code> TakeScripted(std::uint16_t type);
  void OnHello(const zebcsi::link::Frame& f);
  void OnOpen(const zebcsi::link::Frame& f);
  void OnClose(const zebcsi::link::Frame& f);
  void OnSend(const zebcsi::link::Frame& f);
  void OnChannelControl(const zebcsi::link::Frame& f);
  void OnTaskBinding(const zebcsi::link::Frame& f);
  void OnSwitchConfig(const zebcsi::link::Frame& f);
  void OnDspConfig(const zebcsi::link::Frame& f);
  // The first rule that takes a message on the channel, or null.
  Rule* MatchRule(const Channel& channel, std::span<const std::uint8_t> data);
  // A message on a channel: the rule's answers, or else the kind's handlers.
  // Media data is answered with media data, and handled by the media kind's
  // handlers whatever the channel.
  void Deliver(const Channel& channel, std::span<const std::uint8_t> data, Rule* rule, bool media);
  const Channel* FindChannel(std::uint16_t handle) const;
  bool SendHardwareDescription();
  // Built-in handlers.
  bool AnswerVersionQuery(const Channel& channel, std::span<const std::uint8_t> data);
  bool AnswerAddressQuery(const Channel& channel, std::span<const std::uint8_t> data);
  // The sets' registration (sets.cpp).
  bool AnswerRegistrationQuery(const Channel& channel, std::span<const std::uint8_t> data);
  bool AnswerSetRequest(const Channel& channel, std::span<const std::uint8_t> data);
  bool FollowBoot(const Channel& channel, std::span<const std::uint8_t> data);
  void AnswerHardwareId(SetProgress& set, std::span<const std::uint8_t> request);
  void AnswerRegistration(SetProgress& set, std::span<const std::uint8_t> request);
  void StartBoot(SetProgress& set);
  void SendOnLine(SetProgress& set);
  void SendStimulus(SetProgress& set, const Bytes& message, std::string_view what);
  void StoreKnown(const KnownSet& set);
  bool ForgetKnown(std::string_view dn);
  void SendIdleScreen(SetProgress& set);
  void RunDuties();
  bool StimulusFromControl(std::string_view dn, std::uint8_t stimulus);
  bool FollowSet(const Channel& channel, std::span<const std::uint8_t> data);
  bool AnswerDeregistration(const Channel& channel, std::span<const std::uint8_t> data);
  void OnSetKey(SetProgress& set, std::uint8_t key);
  void StartRinging(SetProgress& caller, SetProgress& called);
  void EndCall(SetProgress& set, std::string_view why);
  void SendText(SetProgress& set, std::string_view text, bool soft_keys = false);
  void ProbeSanity(SetProgress& set);
  SetProgress* FindOnLine(std::string_view dn);
  KnownSet* FindKnown(const SetId& id);
  KnownSet* FindKnownDn(std::string_view dn);
  SetScript ScriptOf(const SetId& id) const;

  struct CommandEntry;
  static const std::vector<CommandEntry>& CommandTable();
  CommandAnswer CmdHelp(std::string_view name, std::string_view args);
  CommandAnswer CmdInject(std::string_view name, std::string_view args);
  CommandAnswer CmdStatus(std::string_view name, std::string_view args);
  CommandAnswer CmdLink(std::string_view name, std::string_view args);
  CommandAnswer CmdLimit(std::string_view name, std::string_view args);
  CommandAnswer CmdChannels(std::string_view name, std::string_view args);
  CommandAnswer CmdVersion(std::string_view name, std::string_view args);
  CommandAnswer CmdAddresses(std::string_view name, std::string_view args);
  CommandAnswer CmdDescribe(std::string_view name, std::string_view args);
  CommandAnswer CmdSwitch(std::string_view name, std::string_view args);
  CommandAnswer CmdRule(std::string_view name, std::string_view args);
  CommandAnswer CmdRules(std::string_view name, std::string_view args);
  CommandAnswer CmdUnrule(std::string_view name, std::string_view args);
  CommandAnswer CmdFail(std::string_view name, std::string_view args);
  CommandAnswer CmdJournal(std::string_view name, std::string_view args);
  CommandAnswer CmdState(std::string_view name, std::string_view args);
  CommandAnswer CmdKnown(std::string_view name, std::string_view args);
  CommandAnswer CmdSetScript(std::string_view name, std::string_view args);
  CommandAnswer CmdRegistration(std::string_view name, std::string_view args);
  CommandAnswer CmdSets(std::string_view name, std::string_view args);
  CommandAnswer CmdIdle(std::string_view name, std::string_view args);
  CommandAnswer CmdTick(std::string_view name, std::string_view args);
  CommandAnswer CmdSanity(std::string_view name, std::string_view args);
  CommandAnswer CmdBlf(std::string_view name, std::string_view args);
  CommandAnswer CmdLamp(std::string_view name, std::string_view args);
  CommandAnswer CmdDnChange(std::string_view name, std::string_view args);
  CommandAnswer CmdQueryDn(std::string_view name, std::string_view args);
  CommandAnswer CmdCall(std::string_view name, std::string_view args);
  CommandAnswer CmdStimuli(std::string_view name, std::string_view args);

  CoreOptions options_;
  std::filesystem::path journal_file_;
  std::ofstream journal_out_;  // open for the run: a line per message must not cost an open
  mutable std::mutex mutex_;
  Sender sender_;
  BatchSender batch_sender_;
  std::vector<Bytes>* batch_ = nullptr;  // set while HandleFrames runs
  std::function<void()> drop_;
  bool hello_ = false;
  std::map<std::uint16_t, Channel> channels_;
  std::vector<std::optional<std::uint16_t>> address_holders_;  // per pool index: the channel
  std::map<ChannelKind, std::vector<HandlerEntry>> handlers_;
  std::vector<Rule> rules_;
  unsigned next_rule_ = 1;
  struct Scripted {
    err::Code code = 0;
    std::optional<unsigned> times;
  };
  std::map<std::uint16_t, Scripted> scripted_;  // by request type
  zebcsi::HardwareDescription hardware_;
  std::array<std::uint8_t, zebcsi::kSwitchDataSize> switch_data_{};
  zebcsi::CodecFrameCounts frame_counts_{2, 2, 1};
  std::uint16_t dsp_configuration_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> journal_;  // the latest, numbered
  std::uint64_t journal_seq_ = 0;
  struct ExtraEntry {
    std::string name;
    std::vector<std::string> help;
    ExtraCommand run;
  };
  std::vector<ExtraEntry> extra_commands_;
  std::vector<KnownSet> known_;
  std::map<SetId, SetScript> scripts_;
  std::map<std::uint16_t, SetProgress> sets_;  // by stimulus channel
  std::uint32_t next_auto_ = 0;                // offset of the next automatic DN
  std::vector<std::string> deregistered_;       // DNs, or "all class=NN"
};

}  // namespace kvt::sim
