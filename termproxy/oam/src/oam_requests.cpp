// The OAM requests: each read only from the bytes that arrived, served under
// the set-table lock, answered by a reply of its own.

#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "termproxy/config/config.h"
#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/oam/oam.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/sets/dn_codec.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {
namespace {

// Turns one message from an OAM client into changes to the set table and the stored settings, and
// builds the bytes of the answer. HandleOamRequest takes the lock, picks a handler by the type
// byte at +2 and ends in a status reply, unless the type answers with a set list page, an echo of
// the request or nothing. The handlers do not take the lock themselves, so a direct caller must
// hold it. The set list keeps flags in the caller's OamSession, which must stay the same object
// from page to page. The members of g_calls may be null and are tested before use.
OamCalls g_calls;
// What ChangeCodec and ChangeJitterBuffer return when SetDnChoices is to answer -1; their other
// returns leave the result as it is.
constexpr int kNotAvailable = 50;
constexpr char kBlankLine[] = "                        ";  // 24 blanks
constexpr char kNewSet[] = "     NEW SET";

void Log(const char* text) { LogMessage(text, kSevInfo); }



std::int32_t Signed32(const std::uint8_t* p) { return static_cast<std::int32_t>(bytes::ReadLe32(p)); }

// Lays out size at +0, type at +2 and zeros elsewhere, so callers fill in only what differs. The
// size covers head and records: two records give 12 + 2 * 38 = 88.
std::vector<std::uint8_t> ReplyHead(std::uint8_t type, std::size_t records) {
  std::vector<std::uint8_t> reply(kOamReplyHead + kOamSetRecord * records, 0);
  bytes::WriteLe16(reply.data(), static_cast<std::uint16_t>(reply.size()));
  reply[2] = type;
  return reply;
}

// The entries {DN, value} of requests 7, 9 and 14 that the message holds.
struct DnValue {
  std::int32_t dn;
  std::int32_t value;
};
// The count byte at +3 is only a claim: an entry is taken when its 8 bytes arrived whole. A count
// of 3 in a message of 20 bytes yields two entries, at 4 and 12; the third would end at 28. The
// caller must have checked that byte 3 is there.
std::vector<DnValue> Entries(const std::uint8_t* request, std::size_t received) {
  std::vector<DnValue> out;
  const std::size_t count = request[3];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + 8 * i;
    if (at + 8 > received) break;
    out.push_back({Signed32(request + at), Signed32(request + at + 4)});
  }
  return out;
}

// Applies the entries one by one; a refused one neither stops the later ones nor undoes the
// earlier ones. The single result tells the worst of them.
std::int32_t SetDnChoices(const std::uint8_t* request, std::size_t received, bool codec) {
  if (request[3] == 0) return oam::kBadList;
  std::int32_t result = oam::kDone;
  for (const DnValue& e : Entries(request, received)) {
    const std::int32_t highest = codec ? 7 : 4;
    if (e.value == kUseDefaultCode || (e.value >= 0 && e.value <= highest)) {
      const int rc = codec ? ChangeCodec(e.dn, e.value) : ChangeJitterBuffer(e.dn, e.value);
      // Set only over kDone, so that an earlier kBadList is kept; a bad value further on still
      // replaces this -1.
      if (rc == kNotAvailable && result == oam::kDone) result = oam::kUnserved;
    } else {
      char line[96];
      if (codec) {
        std::snprintf(line, sizeof line, "** YT attemptting to set bad CODEC value: %d for DN %x\r\n", e.value,
                      static_cast<unsigned>(e.dn));
      } else {
        std::snprintf(line, sizeof line, "** YT attemptting to set bad jitter value: %d for DN %x\r\n", e.value,
                      static_cast<unsigned>(e.dn));
      }
      Log(line);
      result = oam::kBadList;
    }
  }
  return result;
}

// Row 0 holds the default, so the search begins at row 1 and ends at the first key of 0. A DN
// without a row of its own gets the default code. The jitter table is read the same way.
std::int32_t CodecOf(const CodecTable& table, std::uint32_t dn) {
  for (std::size_t i = 1; i < kCodecRows; ++i) {
    if (table.rows[i].key == 0) break;
    if (table.rows[i].key == dn) return table.rows[i].code;
  }
  return table.rows[0].code;
}

// The state code a set row is listed with.
std::uint8_t ListedState(const SetDataBlock& row) {
  // Tested before the state: a set marked by ForceFirmwareDownload lists as 3 even while it is in
  // a call, which would otherwise give 4.
  if (row.subState == 1) return 3;
  switch (row.state) {
    case set_state::kInCall: return 4;
    case set_state::kDownloadPending: return 2;
    case set_state::kOffline: return 0;
    default: return 1;
  }
}

// Fills a record that must arrive zeroed, as the gaps are not written. Bytes 12 to 27 have the
// layout of a sockaddr_in: family, port and address, then 8 zero bytes.
void WriteSetRecord(std::uint8_t* r, const SetDataBlock& row, int position) {
  bytes::WriteLe32(r, static_cast<std::uint32_t>(row.dn == 0 ? 2 : row.dn));
  bytes::WriteLe32(r + 4, static_cast<std::uint32_t>(position));
  bytes::WriteLe32(r + 8, ListedState(row));
  bytes::WriteLe16(r + 12, AF_INET);
  // Port and address are copied as stored, in network byte order, unlike the little-endian numbers
  // around them.
  std::memcpy(r + 14, &row.socket_address.sin_port, 2);
  std::memcpy(r + 16, &row.socket_address.sin_addr.s_addr, 4);
  // At most 7 bytes, 28 to 34: a version of full length has no ending zero, and one byte more
  // would run into the codec at 35.
  std::memcpy(r + 28, row.fw_version, strnlen(row.fw_version, 7));
  r[35] = static_cast<std::uint8_t>(row.preferred_codec == 8 ? 1 : row.preferred_codec);
  r[36] = static_cast<std::uint8_t>(row.jitter);
  r[37] = row.setCharacteristics.oamSetType;
}

void WriteCoreRecord(std::uint8_t* r, const OamCoreClient& client) {
  bytes::WriteLe32(r, client.dn);
  // Position -1 marks a record that has no row in the set table. Bytes 8 to 34 stay zero, so its
  // state reads 0, the same as an offline set.
  bytes::WriteLe32(r + 4, 0xFFFFFFFFu);
  r[35] = static_cast<std::uint8_t>(CodecOf(CodecInfoTable, client.dn));
  r[36] = static_cast<std::uint8_t>(CodecOf(JitterInfoTable, client.dn));
  r[37] = client.set_class;
}

// Walks `count` zero-ended DN strings in `size` bytes, calling `each` with
// the packed DN of every good one; bad ones are logged, empty ones skipped.
template <typename Each>
void ForEachDn(int count, const char* strings, std::size_t size, Each each) {
  std::size_t at = 0;
  for (int i = 0; i < count && at < size; ++i) {
    const char* end = static_cast<const char*>(std::memchr(strings + at, 0, size - at));
    // The last string may lack its zero and then runs to the end of the data. With "2001", zero,
    // zero, "2002" in 10 bytes, the strings start at 0, 5 and 6; the empty one uses up one of
    // `count`, and the last moves `at` to 11, which ends the loop.
    const std::size_t length = end ? static_cast<std::size_t>(end - (strings + at)) : size - at;
    if (length != 0) {
      const std::int32_t dn = BcdFromDigits(strings + at, length);
      if (dn < 0) {
        const std::string text(strings + at, std::min<std::size_t>(length, 16));
        Log(("** OAM request names a bad DN \"" + text + "\"; skipped.\r\n").c_str());
      } else {
        each(dn);
      }
    }
    at += length + 1;
  }
}

}  // namespace

// Replaces all the calls at once: a member left null here takes away a call registered earlier.
void RegisterOamCalls(const OamCalls& calls) { g_calls = calls; }

std::vector<std::uint8_t> OamStatusReply(std::int32_t result) {
  std::vector<std::uint8_t> reply = ReplyHead(oam::kStatusReply, 0);
  bytes::WriteLe32(reply.data() + 4, static_cast<std::uint32_t>(result));
  return reply;
}

// Positions run through the set rows first and then through the core clients not already seen as
// sets. The flags in the session carry that knowledge from one page to the next.
std::vector<std::uint8_t> OamSetList(OamSession& session, std::int16_t start, std::int16_t count) {
  std::vector<std::uint8_t> reply = ReplyHead(oam::kSetListReply, 0);
  if (start < 0 || count < -1) {
    bytes::WriteLe32(reply.data() + 4, 0xFFFFFFFFu);
    return reply;
  }
  const std::vector<OamCoreClient> clients = g_calls.core_clients ? g_calls.core_clients() : std::vector<OamCoreClient>{};
  // Flags from earlier pages are kept. A client row added since then starts unflagged, so it is
  // not listed until a read from position 0 flags it.
  session.listed.resize(clients.size(), false);
  const int highest = HighestSetIndex;
  const int top = std::max(highest, 0);
  int last_client = static_cast<int>(clients.size()) - 1;
  const bool any_dn = std::any_of(clients.begin(), clients.end(), [](const OamCoreClient& c) { return c.dn != 0; });
  if (!any_dn) last_client = -1;
  int page = count == -1 ? top + last_client + 1 : count;
  if (count == -1 && !any_dn) page = top + 1;
  // Ten records fill a reply of 12 + 10 * 38 = 392 bytes.
  page = std::min(page, kOamMaxRecords);
  // The last position to visit. With highest index 4 and three client rows it is 4 + 2 + 1 = 7:
  // positions 0 to 4 are set rows, 5 to 7 are left for clients.
  const int bound = top + last_client + 1;

  std::vector<std::uint8_t> records;
  // Appends a zeroed record. The pointer holds only until the next call, since growing the vector
  // may move it.
  auto add = [&records]() {
    records.resize(records.size() + kOamSetRecord, 0);
    return records.data() + records.size() - kOamSetRecord;
  };
  int position = start;
  int last_visited = start - 1;
  for (; page > 0 && position <= bound; ++position) {
    last_visited = position;
    // Position 0 begins a new reading, so whatever an earlier one left in the flags is
    // overwritten.
    if (position == 0) {
      for (int i = 0; i <= last_client; ++i) session.listed[i] = true;
    }
    if (position <= highest) {
      const SetDataBlock& row = SetTable[position];
      const bool listed = row.state == set_state::kDownloadPending || row.state >= set_state::kOnLine;
      if (listed) {
        WriteSetRecord(add(), row, position);
        --page;
        for (int i = 0; i <= last_client; ++i) {
          // A client that is also listed as a set loses its flag, so its DN does not appear a
          // second time among the core clients.
          if (clients[i].dn == static_cast<std::uint32_t>(row.dn)) session.listed[i] = false;
        }
      } else if (position != highest) {
        --page;
      }
      continue;
    }
    // Past the set rows the position does not name a client; the first row still flagged is taken,
    // and clearing its flag moves the search on.
    int found = -1;
    for (int i = 0; i <= last_client && found < 0; ++i) {
      if (session.listed[i] && clients[i].dn != 0) found = i;
    }
    if (found < 0) break;
    session.listed[found] = false;
    WriteCoreRecord(add(), clients[found]);
    --page;
  }
  // A flagged row without a DN is never listed, so it cannot keep the
  // client asking.
  bool more = false;
  for (int i = 0; i <= last_client; ++i) more = more || (session.listed[i] && clients[i].dn != 0);
  const std::size_t n = records.size() / kOamSetRecord;
  reply = ReplyHead(oam::kSetListReply, n);
  std::copy(records.begin(), records.end(), reply.begin() + kOamReplyHead);
  bytes::WriteLe32(reply.data() + 4, more ? 1 : 0);
  // While flagged clients remain, +8 is the start for the next request: last visited position 9
  // gives 10. Otherwise it is the number of records in this page.
  bytes::WriteLe32(reply.data() + 8, static_cast<std::uint32_t>(more ? last_visited + 1 : static_cast<int>(n)));
  return reply;
}

void SetIdleBanner(const char* text, std::size_t length) {
  // Text ends at its first zero, at `length` or at the banner's width, whichever comes first.
  length = std::min(strnlen(text, length), kBannerLength);
  // Blanks first, so that a shorter text leaves nothing of the old one. `text` must therefore not
  // point into the banner itself.
  std::memset(AdvertisementBanner, ' ', kBannerLength);
  std::memcpy(AdvertisementBanner, text, length);
  AdvertisementBanner[kBannerLength] = '\0';
  for (int i = 0; i <= HighestSetIndex; ++i) {
    const SetDataBlock& row = SetTable[i];
    const bool idle = row.state == set_state::kOnLine || row.state == set_state::kInCall;
    // Sets in a call get the banner as well; those in another mode, redirected or with a single
    // main display line are passed over.
    if (row.mode == 0 && idle && row.StimRedirectionIndex == 0 && row.SetRedirectionIndex == 0 &&
        row.setCharacteristics.numberOfMainDisplayLines > 1) {
      SendDisplayText(i, "190400", AdvertisementBanner);
    }
  }
  LymSendAdvertisementLogo();
}

// Checks the whole password before anything is changed, so a -2 leaves password, mode and screens
// as they were. With `available` 0 the stored password becomes empty.
std::int32_t SetRegistrationMode(std::uint8_t mode, const char* password, std::size_t available) {
  std::string kept;
  if (available != 0) {
    const char* end = static_cast<const char*>(std::memchr(password, 0, available));
    if (end == nullptr) return oam::kPasswordTooLong;
    for (const char* p = password; p != end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      // Only letters and digits count, in lower case: "Ab-12" is kept as "ab12". The limit below
      // applies to what is kept, not to what was sent.
      if (std::isalnum(c)) kept += static_cast<char>(std::tolower(c));
    }
    if (kept.size() > kPasswordLength - 1) return oam::kPasswordTooLong;
  }
  std::memcpy(RegistrationPassword, kept.c_str(), kept.size() + 1);
  LymSendRegistrationPassword();
  // Read before the mode is overwritten: switching off what is already off redraws no screen.
  const bool was_on = RegistrationMode != 0;
  RegistrationMode = mode != 0 ? 1 : 0;
  Log(mode != 0 ? "Helmview has ENABLED set registration or changed the Registration PW.\r\n"
                : "Helmview has DISABLED set registration.\r\n");
  for (int i = 0; i <= HighestSetIndex; ++i) {
    SetDataBlock& row = SetTable[i];
    if (row.state != set_state::kDnScreen && row.state != set_state::kDnSelect) continue;
    if (mode != 0) {
      // With no password to enter, the set counts as having given a valid one.
      if (RegistrationPassword[0] == '\0') row.valid_pw = 1;
      SendDisplayText(i, "190420", kBlankLine);
      SendDisplayText(i, "1902", kNewSet);
      SendDisplayText(i, "190440", kBlankLine);
      if (g_calls.prompt_new_set) g_calls.prompt_new_set(i);
    } else if (was_on) {
      row.valid_pw = 0;
      SendDisplayText(i, "190400", kBlankLine);
      SendDisplayText(i, "190420", "Registration is disabled");
      SendDisplayText(i, "1902", kNewSet);
      SendDisplayText(i, "190440", kBlankLine);
      SendTemplate(i, "17050F40FF", true);
    }
  }
  return oam::kDone;
}

void SetAutoDnAssignment(bool on) {
  AutoAssignDn = on ? 1 : 0;
  Log(on ? "Helmview has ENABLED automatic DN assignment.\r\n" : "Helmview has DISABLED automatic DN assignment.\r\n");
  // Switching off changes only the flag; switching on also serves the sets already waiting in DN
  // selection.
  if (!on) return;
  for (int i = 0; i <= HighestSetIndex; ++i) {
    SetDataBlock& row = SetTable[i];
    if (row.state != set_state::kDnSelect) continue;
    row.dn_position = 1;
    // Enters a single digit '0' as the requested DN, with the position behind it, before the
    // registration runs.
    row.requested_dn[0] = '0';
    if (g_calls.register_dn) g_calls.register_dn(i);
  }
}

// Marks sets for download and sends nothing itself. The count covers listed sets that are
// downloading or on line, whether or not they could be marked; a DN named twice counts twice.
int ForceFirmwareDownload(int count, const char* strings, std::size_t size) {
  int counted = 0;
  ForEachDn(count, strings, size, [&counted](std::int32_t dn) {
    for (int i = 0; i <= HighestSetIndex; ++i) {
      SetDataBlock& row = SetTable[i];
      // A free row is skipped even if its DN matches, so it cannot end the search before the row
      // in use is found.
      if (row.dn != dn || row.state == set_state::kFree) continue;
      const std::int16_t state = row.state;
      if (state == set_state::kDownloadPending || (state >= set_state::kOnLine && state != set_state::kOffline)) ++counted;
      if (state >= set_state::kOnLine && row.setCharacteristics.bDownloadableFirmware && row.NonQUORELset == 0) {
        char line[64];
        std::snprintf(line, sizeof line, "Helmview forcing firmware download to set %x \r\n", static_cast<unsigned>(dn));
        Log(line);
        const char* version = row.setCharacteristics.pFirmwareVersionString;
        if (version != nullptr && version[0] != '\0') {
          // Without a version string the row stays unmarked and only the log tells of it.
          row.subState = 1;
        } else {
          Log("**FIRMWARE DOWNLOAD FILE IS NOT PROPERLY FORMATTED\r\n");
        }
      }
      break;
    }
  });
  return counted;
}

// `received` bounds what is read; the length at +0 is the client's claim and is used only for the
// banner and the hot-desk echo, each time limited by `received`.
std::vector<std::uint8_t> HandleOamRequest(OamSession& session, const std::uint8_t* request, std::size_t received) {
  const std::uint8_t type = request[2];
  const std::uint16_t total = bytes::ReadLe16(request);
  // Requests with a byte at +3 need it.
  const bool has_byte = received >= 4;
  // The bytes from +4 on, or 0 for a message that ends sooner; `list` may then point past the data
  // and must not be read.
  auto list_bytes = [&]() { return received > 4 ? received - 4 : 0; };
  const char* list = reinterpret_cast<const char*>(request + 4);
  std::int32_t result = oam::kUnserved;

  SetTableGuard guard(SetTableLock);
  switch (type) {
    case oam::kSetBanner: {
      // The text starts at +3 but its length is total - 4, which leaves out the last byte: 28
      // gives 24. A total below 4 gives 0 instead of wrapping round.
      const std::size_t length = std::min<std::size_t>(total >= 4 ? total - 4u : 0u, received - 3);
      SetIdleBanner(reinterpret_cast<const char*>(request + 3), length);
      result = oam::kDone;
      break;
    }
    case oam::kRegistrationMode:
      if (!has_byte) return OamStatusReply(oam::kBadList);
      // Mode 0 passes no password bytes, so what follows in the message is ignored and the stored
      // password is emptied.
      result = SetRegistrationMode(request[3], list, request[3] != 0 ? list_bytes() : 0);
      break;
    case oam::kForceDownload:
      if (!has_byte || request[3] == 0) return OamStatusReply(oam::kBadList);
      ForceFirmwareDownload(request[3], list, list_bytes());
      result = oam::kDone;
      break;
    case oam::kDeregister: {
      if (!has_byte) return OamStatusReply(oam::kBadList);
      const int found = DeregisterSets(request[3], list, list_bytes());
      // Zero sets found is still done; only a negative return answers -1.
      result = found >= 0 ? oam::kDone : oam::kUnserved;
      break;
    }
    case oam::kSetList: {
      // A start of -1 makes OamSetList build its own refusal, so the client gets a reply 101 with
      // -1 rather than a reply 100.
      if (received < 8) return OamSetList(session, -1, 0);
      return OamSetList(session, static_cast<std::int16_t>(bytes::ReadLe16(request + 4)),
                        static_cast<std::int16_t>(bytes::ReadLe16(request + 6)));
    }
    case oam::kCodec:
    case oam::kJitter:
      if (!has_byte) return OamStatusReply(oam::kBadList);
      result = SetDnChoices(request, received, type == oam::kCodec);
      break;
    case oam::kAutoDn:
      if (!has_byte) return OamStatusReply(oam::kBadList);
      SetAutoDnAssignment(request[3] != 0);
      result = oam::kDone;
      break;
    case oam::kKsvOn:
    case oam::kKsvOff:
      if (g_calls.set_ksv_mode) {
        g_calls.set_ksv_mode(type == oam::kKsvOn);
        result = oam::kDone;
      }
      break;
    case oam::kHotDesk: {
      if (received < 12) return OamStatusReply(oam::kBadList);
      const int code = CheckHotDeskRequest(request, bytes::ReadLe32(request + 4), bytes::ReadLe32(request + 8));
      // A negative code leaves the switch with the result still -1, so a status reply goes out
      // instead of the echo.
      if (code < 0) break;
      // At least 12 and at most `received` bytes: in a message of 20 bytes, a total of 5 gives 12
      // and a total of 50 gives 20.
      std::vector<std::uint8_t> echo(request, request + std::min<std::size_t>(std::max<std::uint16_t>(total, 12), received));
      echo[3] = static_cast<std::uint8_t>(code);
      return echo;
    }
    case oam::kReloadFeatures:
      LoadFeatureTable();
      Log("Feature table has been updated.\r\n");
      result = oam::kDone;
      break;
    case oam::kClearHotDeskPassword: {
      if (!has_byte || request[3] == 0) return OamStatusReply(oam::kBadList);
      result = oam::kDone;
      for (const DnValue& e : Entries(request, received)) {
        // One failure makes the answer -1, but the remaining DNs are still cleared. The value in
        // each entry is not used.
        if (ClearHotDeskPassword(static_cast<std::uint32_t>(e.dn)) != 0) result = oam::kUnserved;
      }
      break;
    }
    case oam::kPxq:
      OnPxqRequest(session.instance, request, received);
      // An empty reply tells Serve to write nothing and read the next request.
      return {};
    default: break;
  }
  return OamStatusReply(result);
}

}  // namespace kvt::vorx
