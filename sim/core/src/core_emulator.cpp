// The switch-link side of the core: requests, the channel table and the
// handlers of the start-up queries.

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/bytes.h"
#include "platform/path.h"
#include "sim/core_emulator.h"
#include "text.h"

namespace kvt::sim {

namespace link = zebcsi::link;

namespace {

// Bounds the entries held in memory; the journal file is not cut when the oldest of them go.
constexpr std::size_t kJournalKept = 65536;
constexpr std::uint16_t kFirstLineDialHandle = 0x0100;
constexpr std::uint16_t kTnBase = 0x0100;
constexpr std::uint16_t kVoiceClass = 2;
constexpr int kMaxLineDialChannels = 16;

// WELQ messages of the start-up queries: byte 0 0x74, byte 11 the message
// class (11 query, 12 answer), byte 12 what it is.
constexpr std::uint8_t kWelqFunctional = 0x74;
// Byte positions counted from the start of the message, so a query needs at least 13 bytes before
// both can be read.
constexpr std::size_t kClassByte = 11;
constexpr std::size_t kWhatByte = 12;
constexpr std::uint8_t kQueryClass = 11;
constexpr std::uint8_t kAnswerClass = 12;
constexpr std::uint8_t kVersionQuery = 6;
constexpr std::uint8_t kAddressShortForm = 0x00;
constexpr std::uint8_t kAddressLongForm = 0x60;
constexpr std::uint8_t kAddressItem = 0x81;

bool IsQuery(std::span<const std::uint8_t> d, std::uint8_t what) {
  // The size test must come first, because it guards the three index reads after it.
  return d.size() > kWhatByte && d[0] == kWelqFunctional && d[kClassByte] == kQueryClass && d[kWhatByte] == what;
}

// The fixed head of an answer: the query's routing bytes, class 12.
Bytes AnswerHead(std::size_t length, std::uint8_t what) {
  // The routing bytes are constants, not copied from the query in hand. Byte 1 holds only the low
  // eight bits of the length.
  Bytes m = {kWelqFunctional, static_cast<std::uint8_t>(length), 0xFF, 0xFF, 0xEF, 0xFF, 0xFF,
             0xFF, 0xC0, 0x03, 0x00, kAnswerClass, what};
  // Zero-fills up to the length asked for; a length below 13 still leaves the whole head in place.
  m.resize(std::max(length, m.size()), 0);
  return m;
}

}  // namespace

std::string_view KindName(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::kWelq: return "welq";
    case ChannelKind::kStimulus: return "stim";
    case ChannelKind::kLineDial: return "dial";
    case ChannelKind::kMedia: return "media";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

CoreEmulator::CoreEmulator(CoreOptions options) : options_(std::move(options)) {
  journal_file_ = options_.journal_file.empty() ? path::Root() / "logs" / "kvt-core-emu.journal"
                                                : options_.journal_file;
  if (options_.journal_on_file) {
    // Opening a stream does not create directories, so this must come before the open.
    path::EnsureDir(journal_file_.parent_path());
    journal_out_.open(journal_file_, std::ios::trunc);  // each run has its own journal
  }
  // One slot for each client address. The slot number is the offset added to both address bases,
  // and an empty slot is a free address.
  address_holders_.resize(options_.addresses.count);

  // A card that passes every start-up check: card type 2, one TGR with two
  // DSPs, two KX64 links, the resource manager enabled.
  hardware_.card_type = 2;
  hardware_.tgr_count = 1;
  hardware_.tgrs[0].dsp_count = 2;
  hardware_.tgrs[0].dsps[0] = {1, 1, 1};
  hardware_.tgrs[0].dsps[1] = {2, 1, 1};
  hardware_.kx64_count = 2;
  hardware_.kx64[0] = {1, 0};
  hardware_.kx64[1] = {1, 1};
  hardware_.driver_flags = zebcsi::kDriverFlagResourceManagerEnabled;
  bytes::WriteLe16(switch_data_.data(), 2);  // switch type 2

  // The order of these calls matters: Deliver tries the handlers of a kind in the order they were
  // added and stops at the first that returns true. A handler must therefore return false for
  // messages it does not recognise.
  AddHandler(ChannelKind::kWelq, "version query",
             [](CoreEmulator& core, const Channel& c, std::span<const std::uint8_t> d) {
               return core.AnswerVersionQuery(c, d);
             });
  AddHandler(ChannelKind::kStimulus, "client address query",
             [](CoreEmulator& core, const Channel& c, std::span<const std::uint8_t> d) {
               return core.AnswerAddressQuery(c, d);
             });
  AddHandler(ChannelKind::kWelq, "registration information",
             [](CoreEmulator& core, const Channel& c, std::span<const std::uint8_t> d) {
               return core.AnswerRegistrationQuery(c, d);
             });
  AddHandler(ChannelKind::kStimulus, "set registration",
             [](CoreEmulator& core, const Channel& c, std::span<const std::uint8_t> d) {
               return core.AnswerSetRequest(c, d);
             });
  AddHandler(ChannelKind::kStimulus, "set boot",
             [](CoreEmulator& core, const Channel& c, std::span<const std::uint8_t> d) {
               return core.FollowBoot(c, d);
             });
  AddHandler(ChannelKind::kStimulus, "set on line",
             [](CoreEmulator& core, const Channel& c, std::span<const std::uint8_t> d) {
               return core.FollowSet(c, d);
             });
  AddHandler(ChannelKind::kWelq, "deregistration",
             [](CoreEmulator& core, const Channel& c, std::span<const std::uint8_t> d) {
               return core.AnswerDeregistration(c, d);
             });
}

void CoreEmulator::AddCommand(std::string name, std::vector<std::string> help, ExtraCommand run) {
  std::lock_guard lock(mutex_);
  extra_commands_.push_back({std::move(name), std::move(help), std::move(run)});
}

std::vector<std::string> CoreEmulator::AllCommandNames() const {
  std::vector<std::string> names = CommandNames();
  std::lock_guard lock(mutex_);
  for (const ExtraEntry& e : extra_commands_) {
    // An added command with the name of a built-in one, or of an earlier added one, is listed
    // once.
    if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
  }
  return names;
}

// Takes no lock, so the caller must already hold mutex_, as a handler called from Deliver does.
void CoreEmulator::Note(const std::string& entry) { Record(entry); }

void CoreEmulator::AddHandler(ChannelKind kind, std::string name, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[kind].push_back({std::move(name), std::move(handler)});
}

// ---- Journal -------------------------------------------------------------------

void CoreEmulator::Record(const std::string& entry) {
  // Callers hold mutex_. The number is raised before use, so the first entry is 1 and Journal(0)
  // returns everything still kept.
  std::string line = std::to_string(++journal_seq_) + " " + entry;
  journal_.emplace_back(journal_seq_, line);
  if (journal_.size() > kJournalKept) journal_.pop_front();
  // A journal file that could not be opened or written does not stop the journal in memory.
  if (!options_.journal_on_file || !journal_out_) return;
  journal_out_ << line << '\n';
  // Outside a batch each line reaches the file at once. Inside one the flush is left to
  // HandleFrames, which does it once for all the frames.
  if (batch_ == nullptr) journal_out_.flush();
}

std::vector<std::string> CoreEmulator::Journal(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [seq, line] : journal_) {
    // Strictly greater: after=6 starts with entry 7, so a caller can pass the last number it has
    // seen.
    if (seq > after) out.push_back(line);
  }
  return out;
}

std::vector<Channel> CoreEmulator::Channels() const {
  std::lock_guard lock(mutex_);
  std::vector<Channel> out;
  for (const auto& [h, c] : channels_) out.push_back(c);
  return out;
}

// ---- Link ------------------------------------------------------------------------

void CoreEmulator::LinkUp(Sender sender, std::function<void()> drop, BatchSender batch_sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
  batch_sender_ = std::move(batch_sender);
  drop_ = std::move(drop);
  // Each new link has to say hello again before any other request is accepted. The channel table
  // is not cleared here; LinkDown does that.
  hello_ = false;
  Record("link up");
}

void CoreEmulator::LinkDown() {
  std::lock_guard lock(mutex_);
  // Without a link there is nothing to undo, so a second call adds no second "link down" entry.
  if (!sender_) return;
  sender_ = nullptr;
  batch_sender_ = nullptr;
  drop_ = nullptr;
  hello_ = false;
  channels_.clear();
  sets_.clear();
  // The channels that held the addresses are gone, so every address is free again; the pool keeps
  // its size.
  std::fill(address_holders_.begin(), address_holders_.end(), std::nullopt);
  Record("link down");
}

bool CoreEmulator::link_up() const {
  std::lock_guard lock(mutex_);
  // A link counts as up only once its hello has been accepted.
  return sender_ && hello_;
}

// Every frame to the client passes through here. During a batch, true means only that the frame
// was queued; HandleFrames sends the queue later.
bool CoreEmulator::Send(Bytes frame) {
  if (!sender_) return false;
  if (batch_ == nullptr) return sender_(frame);
  batch_->push_back(std::move(frame));
  return true;
}

// Events carry sequence 0, which sets them apart from replies; requests with sequence 0 are turned
// away in HandleFrameLocked.
bool CoreEmulator::Emit(std::uint16_t type, const Bytes& body) { return Send(link::Encode(type, 0, body)); }

bool CoreEmulator::SendData(std::uint16_t handle, std::span<const std::uint8_t> data) {
  // Before the hello nothing is sent or journaled. The handle is not looked up in the channel
  // table, so data can go out on a handle that is not open.
  if (!sender_ || !hello_) return false;
  Record("tx data handle=" + Hex4(handle) + " len=" + std::to_string(data.size()) + " data=" + bytes::Hex(data));
  return Emit(link::kEventData, bytes::Writer{}.U16(handle).Bytes(data).Take());
}

bool CoreEmulator::SendMediaData(std::uint16_t handle, std::span<const std::uint8_t> data) {
  if (!sender_ || !hello_) return false;
  Record("tx media data handle=" + Hex4(handle) + " len=" + std::to_string(data.size()) + " data=" + bytes::Hex(data));
  return Emit(link::kEventMediaData, bytes::Writer{}.U16(handle).Bytes(data).Take());
}

bool CoreEmulator::SendHardwareDescription() {
  Bytes record = hardware_.Encode();
  Record("tx hardware len=" + std::to_string(record.size()) + " data=" + bytes::Hex(record));
  return Emit(link::kEventHardware, record);
}

void CoreEmulator::Reply(const link::Frame& request, err::Code result, const Bytes& payload) {
  // The reply repeats the request's sequence number and its type with the reply bit set, which is
  // how the client pairs the two. The result code precedes the payload, also when the request
  // failed.
  Send(link::Encode(request.type | link::kReplyBit, request.sequence, link::ReplyBody(result, payload)));
}

// Takes the scripted result for a request type and uses up one of its turns, so a request must ask
// only once. Callers check the body first, so a malformed request costs no turn. After "fail open
// 1450 1" the next open gets 1450 and the one after it works normally. An entry without a count
// stays in force.
std::optional<err::Code> CoreEmulator::TakeScripted(std::uint16_t type) {
  auto it = scripted_.find(type);
  if (it == scripted_.end()) return std::nullopt;
  err::Code code = it->second.code;
  if (it->second.times && --*it->second.times == 0) scripted_.erase(it);
  return code;
}

// The pointer leads into channels_ and must not be used after the entry is erased. WELQ has no
// entry from OnOpen; OnSend makes one up for it.
const Channel* CoreEmulator::FindChannel(std::uint16_t handle) const {
  auto it = channels_.find(handle);
  return it == channels_.end() ? nullptr : &it->second;
}

// ---- Requests ------------------------------------------------------------------------

void CoreEmulator::HandleFrame(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  HandleFrameLocked(bytes);
}

// Handles the frames in order under one lock and collects all they send, so that their journal
// lines are in the file before the first answer leaves. A client that has seen an answer can then
// find its cause in the file.
void CoreEmulator::HandleFrames(std::span<const std::span<const std::uint8_t>> frames) {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  batch_ = &out;
  for (std::span<const std::uint8_t> frame : frames) HandleFrameLocked(frame);
  // Cleared before sending, because out is a local and batch_ must not keep pointing at it.
  batch_ = nullptr;
  if (journal_out_) journal_out_.flush();
  if (out.empty() || !sender_) return;
  if (batch_sender_) {
    batch_sender_(out);
    return;
  }
  // Without a batch sender the frames go one by one, and the rest are dropped once the sender
  // refuses one.
  for (const Bytes& frame : out) {
    if (!sender_(frame)) return;
  }
}

void CoreEmulator::HandleFrameLocked(std::span<const std::uint8_t> bytes) {
  link::Frame f;
  // A frame that cannot be decoded has no sequence number to answer to, so it is only journaled.
  if (!link::Decode(bytes, &f)) {
    Record("rx malformed len=" + std::to_string(bytes.size()));
    return;
  }
  if (link::IsReply(f.type) || link::IsEvent(f.type) || f.sequence == 0) {
    Record("rx unexpected type=" + link::TypeName(f.type));
    return;
  }
  // Hello is handled before the check on hello_, since it is the one request allowed before the
  // link is greeted.
  if (f.type == link::kHello) return OnHello(f);
  if (!hello_) {
    Record("rx " + link::TypeName(f.type) + " before hello result=21");
    return Reply(f, err::kNotReady);
  }
  switch (f.type) {
    // Only answered: the channels and the hello state stay until LinkDown.
    case link::kBye:
      Record("rx bye");
      return Reply(f, 0);
    case link::kChannelOpen: return OnOpen(f);
    case link::kChannelClose: return OnClose(f);
    case link::kSend: return OnSend(f);
    case link::kDtmfDial:
    case link::kVolume:
    case link::kStreamFlags:
    case link::kTransportConnect: return OnChannelControl(f);
    case link::kTaskBinding: return OnTaskBinding(f);
    case link::kSilenceDuration: {
      bytes::Reader r(f.body);
      std::uint32_t task = 0;
      std::uint16_t duration = 0;
      // A short body is refused without touching the scripted result, which stays for the next
      // well-formed request.
      err::Code rc = (r.U32(&task) && r.U16(&duration)) ? TakeScripted(f.type).value_or(0) : err::kInvalidData;
      Record("rx silence duration task=" + Hex4(task) + " duration=" + std::to_string(duration) +
             " result=" + std::to_string(rc));
      return Reply(f, rc);
    }
    case link::kThreadPriority: {
      bytes::Reader r(f.body);
      std::uint16_t priority = 0;
      // Unlike most requests here, this one does not consult the scripted results.
      const err::Code rc = r.U16(&priority) ? 0 : err::kInvalidData;
      Record("rx thread priority value=" + std::to_string(priority) + " result=" + std::to_string(rc));
      return Reply(f, rc);
    }
    case link::kSwitchConfig: return OnSwitchConfig(f);
    case link::kDspConfigQuery:
    case link::kDspConfigSave: return OnDspConfig(f);
    default:
      // An unknown request is still answered, so the client gets an error instead of waiting for a
      // reply.
      Record("rx unknown type=" + link::TypeName(f.type) + " result=50");
      return Reply(f, err::kNotSupported);
  }
}

// Accepts one hello on each link. The tests run from the body to the version, and a scripted
// failure is taken only when the hello would otherwise succeed. A refused hello leaves hello_ as
// it was.
void CoreEmulator::OnHello(const link::Frame& f) {
  bytes::Reader r(f.body);
  std::uint32_t version = 0;
  err::Code rc = 0;
  if (!r.U32(&version)) {
    rc = err::kInvalidData;
  } else if (hello_) {
    rc = err::kAlreadyInitialized;
  } else if (version != link::kVersion) {
    rc = err::kNotSupported;
  } else if (auto s = TakeScripted(f.type)) {
    rc = *s;
  }
  auto name = r.Rest();
  std::string client;
  // A space or a control character becomes '?', so the name stays one word in the journal line.
  for (std::uint8_t c : name) client += (c >= 0x21 && c < 0x7F) ? static_cast<char>(c) : '?';
  Record("rx hello version=" + std::to_string(version) + " name=" + client + " result=" + std::to_string(rc));
  // The emulator's own version is sent also with a refusal. The reply goes out before the hardware
  // and status events, which follow only an accepted hello.
  Reply(f, rc, bytes::Writer{}.U32(link::kVersion).Take());
  if (rc != 0 || hello_) return;
  hello_ = true;
  SendHardwareDescription();
  Record("tx status handle=FFFF status=" + std::to_string(options_.welq_status));
  Emit(link::kEventStatus, bytes::Writer{}.U16(zebcsi::kWelqHandle).U16(options_.welq_status).Take());
}

void CoreEmulator::OnOpen(const link::Frame& f) {
  bytes::Reader r(f.body);
  std::uint16_t tn = 0, cls = 0, type = 0;
  std::string entry = "rx open";
  // Every way out of the open goes through here, so each request gets exactly one journal line and
  // one reply. The payload is handle, TN and class, and it is empty on failure.
  auto finish = [&](err::Code rc, const Channel* c) {
    entry += " result=" + std::to_string(rc);
    if (c) {
      entry += " handle=" + Hex4(c->handle) + " tn_out=" + Hex4(c->tn) + " class_out=" +
               std::to_string(c->channel_class) + " kind=" + std::string(KindName(c->kind));
    }
    Record(entry);
    Reply(f, rc, c ? bytes::Writer{}.U16(c->handle).U16(c->tn).U16(c->channel_class).Take() : Bytes{});
  };
  if (!r.U16(&tn) || !r.U16(&cls) || !r.U16(&type)) return finish(err::kInvalidData, nullptr);
  entry += " tn=" + Hex4(tn) + " class=" + std::to_string(cls) + " type=" + std::to_string(type);
  // Taken before a handle is chosen, so a scripted failure leaves the channel table unchanged.
  if (auto s = TakeScripted(f.type)) return finish(*s, nullptr);

  Channel c;
  c.type = type;
  if (type == zebcsi::kLineDialType) {
    c.kind = ChannelKind::kLineDial;
    std::uint16_t h = kFirstLineDialHandle;
    while (channels_.count(h) && h < kFirstLineDialHandle + kMaxLineDialChannels) ++h;
    if (channels_.count(h)) return finish(err::kNoSystemResources, nullptr);
    c.handle = h;
  } else {
    // Decided by the class as the client sent it. Class 0 means media here, although it is stored
    // and answered as the voice class further down.
    c.kind = cls == 0 ? ChannelKind::kMedia : ChannelKind::kStimulus;
    unsigned open = 0;
    // Counts only handles in the first-to-last range, so line-dial channels do not use up the
    // limit.
    for (const auto& [h, ch] : channels_) open += (h >= zebcsi::kFirstHandle && h <= zebcsi::kLastHandle);
    if (open >= options_.channel_limit) return finish(err::kNoSystemResources, nullptr);
    // The lowest free handle is taken: with 1 and 3 open, the next channel gets 2.
    std::uint16_t h = zebcsi::kFirstHandle;
    while (channels_.count(h)) ++h;
    c.handle = h;
  }
  // A TN the client asks for is kept as it is; with 0 it comes from the handle, so handle 2 gets
  // 0x0102.
  c.tn = tn != 0 ? tn : static_cast<std::uint16_t>(kTnBase + c.handle);
  c.channel_class = cls != 0 ? cls : kVoiceClass;
  channels_[c.handle] = c;
  finish(0, &channels_[c.handle]);
}

void CoreEmulator::OnClose(const link::Frame& f) {
  bytes::Reader r(f.body);
  std::uint16_t handle = 0;
  err::Code rc = 0;
  if (!r.U16(&handle)) {
    rc = err::kInvalidData;
  } else if (auto s = TakeScripted(f.type)) {
    rc = *s;
  } else if (auto it = channels_.find(handle); it == channels_.end()) {
    rc = err::kInvalidHandle;
  } else {
    // Must come before the erase, because the slot number is read from the channel's entry. The
    // freed address goes to the next channel that asks.
    if (it->second.address) address_holders_[*it->second.address].reset();
    channels_.erase(it);
    // Handles are reused, so a set left here would turn up on the next channel that gets this
    // handle.
    sets_.erase(handle);
  }
  Record("rx close handle=" + Hex4(handle) + " result=" + std::to_string(rc));
  Reply(f, rc);
}

void CoreEmulator::OnSend(const link::Frame& f) {
  bytes::Reader r(f.body);
  std::uint16_t handle = 0, what = 0;
  if (!r.U16(&handle) || !r.U16(&what)) {
    Record("rx send result=13");
    return Reply(f, err::kInvalidData);
  }
  auto data = r.Rest();
  std::string entry = "rx send handle=" + Hex4(handle) + " what=" + std::to_string(what) +
                      " len=" + std::to_string(data.size()) + " data=" + bytes::Hex(data);
  err::Code rc = 0;
  // WELQ is there without being opened and is not in the table, so a channel is made up for it.
  Channel welq{zebcsi::kWelqHandle, 0, 0, 0, ChannelKind::kWelq, std::nullopt};
  const Channel* channel = handle == zebcsi::kWelqHandle ? &welq : FindChannel(handle);
  // Tested before the scripted result, so a send with wrong parameters does not use up a scripted
  // turn.
  if (data.empty() || data.size() > zebcsi::kMaxData || (what != zebcsi::kSignaling && what != zebcsi::kMedia)) {
    rc = err::kInvalidParameter;
  } else if (auto s = TakeScripted(f.type)) {
    rc = *s;
  } else if (channel == nullptr || (what == zebcsi::kMedia && channel->kind == ChannelKind::kWelq)) {
    rc = err::kInvalidHandle;
  }
  // The send is journaled and answered before what it causes, so the library
  // sees its send accepted before any answer on the channel arrives.
  Record(entry + " result=" + std::to_string(rc));
  if (rc != 0) return Reply(f, rc);
  // The handlers get a copy, so what they do to the table does not change the channel they were
  // handed.
  Channel copy = *channel;
  // The rule is chosen before the reply because the reply carries its result. A rule with a
  // failing result still sends its replies: the client sees its send refused and the messages
  // arrive all the same.
  Rule* rule = MatchRule(copy, data);
  Reply(f, rule ? rule->result : 0);
  Deliver(copy, data, rule, what == zebcsi::kMedia);
}

Rule* CoreEmulator::MatchRule(const Channel& channel, std::span<const std::uint8_t> data) {
  for (Rule& rule : rules_) {
    if (rule.handle && *rule.handle != channel.handle) continue;
    if (rule.kind && *rule.kind != channel.kind) continue;
    if (rule.times && rule.used >= *rule.times) continue;
    if (rule.match.size() > data.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; matches && i < rule.match.size(); ++i) {
      if (rule.match[i] && *rule.match[i] != data[i]) matches = false;
    }
    if (matches) return &rule;
  }
  return nullptr;
}

// Works out what the core says to an accepted message. A matching rule replaces the built-in
// handlers completely, so a rule without replies or echo swallows the message.
void CoreEmulator::Deliver(const Channel& channel, std::span<const std::uint8_t> data, Rule* rule, bool media) {
  if (rule != nullptr) {
    ++rule->used;
    Record("rule " + std::to_string(rule->id) + " matched handle=" + Hex4(channel.handle));
    // Unless the rule names another handle, its replies go back on the channel the message came in
    // on.
    std::uint16_t to = rule->to.value_or(channel.handle);
    auto send = [&](std::span<const std::uint8_t> bytes) { media ? SendMediaData(to, bytes) : SendData(to, bytes); };
    for (const Bytes& reply : rule->replies) send(reply);
    if (rule->echo) send(data);
    return;
  }
  // Media data looks for media handlers whatever the kind of the channel; other data goes by the
  // channel's kind.
  auto it = handlers_.find(media ? ChannelKind::kMedia : channel.kind);
  if (it == handlers_.end()) return;
  for (const HandlerEntry& h : it->second) {
    if (h.handler(*this, channel, data)) return;
  }
}

// Serves four requests that all begin with a handle and change nothing in the emulator: they are
// checked, journaled and answered. The fields are journaled even when the body is too short, with
// 0 for those that could not be read.
void CoreEmulator::OnChannelControl(const link::Frame& f) {
  bytes::Reader r(f.body);
  std::uint16_t handle = 0;
  std::string entry = "rx " + link::TypeName(f.type);
  bool ok = r.U16(&handle);
  entry += " handle=" + Hex4(handle);
  switch (f.type) {
    case link::kDtmfDial: {
      std::string digits;
      for (std::uint8_t c : r.Rest()) digits += (c >= 0x21 && c < 0x7F) ? static_cast<char>(c) : '?';
      entry += " digits=" + digits;
      break;
    }
    case link::kVolume: {
      std::int16_t v = 0;
      ok = ok && r.I16(&v);
      entry += " volume=" + std::to_string(v);
      break;
    }
    case link::kStreamFlags: {
      std::uint16_t flags = 0;
      ok = ok && r.U16(&flags);
      entry += " flags=" + Hex4(flags);
      break;
    }
    // Only the transport request gets here, since HandleFrameLocked passes on just four types.
    default: {
      std::uint16_t connected = 0, transport = 0;
      ok = ok && r.U16(&connected) && r.U16(&transport);
      entry += " connected=" + std::to_string(connected) + " transport=" + Hex4(transport);
      break;
    }
  }
  // A scripted result outranks the handle check, so it can make a request on an unknown handle
  // succeed.
  err::Code rc = !ok ? err::kInvalidData : TakeScripted(f.type).value_or(FindChannel(handle) ? 0 : err::kInvalidHandle);
  Record(entry + " result=" + std::to_string(rc));
  Reply(f, rc);
}

void CoreEmulator::OnTaskBinding(const link::Frame& f) {
  bytes::Reader r(f.body);
  std::uint32_t task_type = 0, task = 0;
  std::uint16_t count = 0;
  // The count must be at least 1, because the first handle is read below once the body has proved
  // complete.
  bool ok = r.U32(&task_type) && r.U32(&task) && r.U16(&count) && count >= 1 && count <= link::kMaxTaskHandles;
  std::string entry = "rx task binding";
  std::vector<std::uint16_t> handles;
  for (std::uint16_t i = 0; ok && i < count; ++i) {
    std::uint16_t h = 0;
    ok = r.U16(&h);
    handles.push_back(h);
  }
  std::array<std::uint32_t, 3> info{};
  for (auto& w : info) ok = ok && r.U32(&w);
  entry += " type=" + Hex4(task_type) + " task=" + Hex4(task) + " handles=";
  for (std::size_t i = 0; i < handles.size(); ++i) entry += (i ? "," : "") + Hex4(handles[i]);
  entry += " info=" + Hex4(info[0]) + "," + Hex4(info[1]) + "," + Hex4(info[2]);
  err::Code rc = !ok ? err::kInvalidData
                     : TakeScripted(f.type).value_or(FindChannel(handles[0]) ? 0 : err::kInvalidHandle);
  Record(entry + " result=" + std::to_string(rc));
  Reply(f, rc);
}

void CoreEmulator::OnSwitchConfig(const link::Frame& f) {
  // The request body is not read. The payload is the switch data followed by the three frame
  // counts, sent also with a scripted failure.
  err::Code rc = TakeScripted(f.type).value_or(0);
  Record("rx switch config result=" + std::to_string(rc));
  bytes::Writer w;
  w.Bytes(switch_data_).U16(frame_counts_.g711).U16(frame_counts_.g729).U16(frame_counts_.g723);
  Reply(f, rc, w.Take());
}

// Query and save share the reply, which holds the value stored at that moment. A refused save
// therefore answers with the old value, while its journal line shows the one asked for.
void CoreEmulator::OnDspConfig(const link::Frame& f) {
  bytes::Reader r(f.body);
  err::Code rc = 0;
  std::string entry = "rx " + link::TypeName(f.type);
  std::uint16_t value = 0;
  if (f.type == link::kDspConfigSave && !r.U16(&value)) {
    rc = err::kInvalidData;
  } else if (auto s = TakeScripted(f.type)) {
    rc = *s;
  } else if (f.type == link::kDspConfigSave) {
    dsp_configuration_ = value;
  }
  entry += " value=" + Hex4(f.type == link::kDspConfigSave ? value : dsp_configuration_);
  Record(entry + " result=" + std::to_string(rc));
  Reply(f, rc, bytes::Writer{}.U16(dsp_configuration_).Take());
}

// ---- Built-in handlers --------------------------------------------------------

bool CoreEmulator::AnswerVersionQuery(const Channel& channel, std::span<const std::uint8_t> data) {
  // With answers turned off the query counts as unrecognised, so a later WELQ handler may still
  // take it.
  if (!IsQuery(data, kVersionQuery) || !options_.version.answer) return false;
  const VersionReply& v = options_.version;
  // The last field sits at byte 52 + index, so the natural length is one more: index 3 gives 56
  // bytes.
  std::size_t length = v.length.value_or(static_cast<std::uint8_t>(53 + v.index));
  // Built long enough for the byte at 52 + index even when a shorter length is set. With index 3
  // and length 40 it is built with 56 bytes and then cut to 40, which drops that byte. Byte 1 then
  // has to be set again to the length in force.
  Bytes m = AnswerHead(std::max<std::size_t>(length, 53u + v.index), kVersionQuery);
  m[1] = static_cast<std::uint8_t>(length);
  m[20] = v.release;
  m[21] = v.variation;
  m[22] = v.index;
  m[23] = v.language;
  m[52 + v.index] = v.kx64;
  // At least 24 bytes stay, so the four fields at bytes 20 to 23 are sent whatever length is set.
  m.resize(std::max<std::size_t>(length, 24));
  SendData(channel.handle, m);
  return true;
}

bool CoreEmulator::AnswerAddressQuery(const Channel& channel, std::span<const std::uint8_t> data) {
  // Both forms need the item code at byte 13, one byte beyond what IsQuery has checked, hence the
  // extra size test. They differ in byte 12.
  bool short_form = IsQuery(data, kAddressShortForm) && data.size() > 13 && data[13] == kAddressItem;
  bool long_form = IsQuery(data, kAddressLongForm) && data.size() > 13 && data[13] == kAddressItem;
  if (!short_form && !long_form) return false;
  Channel& c = channels_[channel.handle];
  // A channel keeps its address until it is closed, so asking again gives the same one. Otherwise
  // the lowest free slot is taken and both sides are noted: the slot holds the handle, the channel
  // the slot number.
  if (!c.address) {
    for (std::size_t i = 0; i < address_holders_.size(); ++i) {
      if (!address_holders_[i]) {
        address_holders_[i] = c.handle;
        c.address = i;
        break;
      }
    }
  }
  if (!c.address) {
    Record("no client address left for handle=" + Hex4(c.handle));
    // The query was recognised, so it counts as taken although nothing is sent.
    return true;
  }
  // Both halves grow with the slot: with bases 0401 and 1234, slot 1 gives 0402 and 1235.
  auto first = static_cast<std::uint16_t>(options_.addresses.first_base + *c.address);
  auto second = static_cast<std::uint16_t>(options_.addresses.second_base + *c.address);
  Bytes m;
  if (short_form) {
    m = AnswerHead(23, kAddressShortForm);
    bytes::WriteBe16(&m[13], first);
    // In the short form the second half is little-endian, unlike the first: 1234 is sent as 34 12.
    // The long form has both big-endian and next to each other.
    bytes::WriteLe16(&m[21], second);
  } else {
    m = AnswerHead(17, kAddressLongForm);
    bytes::WriteBe16(&m[13], first);
    bytes::WriteBe16(&m[15], second);
  }
  SendData(c.handle, m);
  return true;
}

}  // namespace kvt::sim
