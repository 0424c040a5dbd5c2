/*
 * Answers gets and sets on the global DHCP record, switches between DHCP server and relay agent,
 * and prepares the records on first use. A get first runs HandleInitSS until that has succeeded
 * once; the dispatcher then sends the field to the standard fields, the table or the DHCP options.
 * Successful global and scope sets raise one shared count, and DHCPApply passes the changes to the
 * service only when that count is not zero.
 */
#include "global.h"

#include <vector>

#include "commands.h"
#include "dispatch.h"
#include "host.h"
#include "options.h"
#include "reg.h"
#include "records.h"
#include "result.h"
#include "scope_fields.h"
#include "scopes.h"
#include "texts.h"
#include "util.h"

namespace kvt::leasecfg {
namespace {

// One instance serves every record for as long as the library is loaded: the first-start flag, the
// number of sets not yet applied, and the field lists.
struct GlobalState {
  bool init_done = false;
  int pending = 0;
  FieldLists lists;
} state;

// The empty subnet argument selects the global options here and in the two deletes below, where a
// scope would give its subnet.
int GetGlobalOptList(const std::string&, std::string* out) { return GetOptList("", out); }
int DelGlobalOptMulti(const std::string& record, std::string* buffer) { return HandleDelObjMulti(record, "", *buffer); }
// Only the first word of the buffer names the option. Deleting an option that is not there counts
// as done and answers 1.
int DelGlobalOpt(const std::string& record, std::string* buffer) {
  auto w = Words(*buffer);
  int r = HandleDelObj(record, "", w.empty() ? "" : w[0], *buffer);
  return IsNotFound(r) ? 1 : r;
}
// An empty value asks for nothing and succeeds; any other text, whatever it says, triggers the
// read.
int SetReSync(const std::string& record, std::string* value) {
  if (value->empty()) return 1;
  return IsSuccess(GetE2Info(record)) ? 1 : DhcpErr(4, 75);
}

// The columns are name, get, set and verify. Row adapts the functions that work on strings, and a
// dummy fills a direction the field does not have, so "Del" can only be set and "Ver" only read.
// The dispatcher reaches a row only if the record's "Fields" names it too.
const FIELD_PROCESSOR_DESC kGlobalProcs[] = {
    {"OList", Row<GetGlobalOptList>, dummySetProc, dummyVerifyProc},
    {"DelMulti", dummyGetProc, Row<DelGlobalOptMulti>, dummyVerifyProc},
    {"Del", dummyGetProc, Row<DelGlobalOpt>, dummyVerifyProc},
    {"Status", Row<GetDHCPStatus>, Row<SetDHCPStatus>, dummyVerifyProc},
    {"Descr", getDescr, dummySetProc, dummyVerifyProc},
    {"Ver", getVersion, dummySetProc, dummyVerifyProc},
    {"Mode", Row<GetDHCPMode>, Row<SetDHCPMode>, dummyVerifyProc},
    {"ReSync", dummyGetProc, Row<SetReSync>, dummyVerifyProc},
    {"NULL", nullptr, nullptr, nullptr},
};

// The record's key under the management root; "" for a name that may not
// become part of a key path.
std::string RecordKey(const std::string& record) {
  // Callers must test for the empty result before they use it as a key.
  if (record.empty() || !IsCommandWord(record)) return "";
  return std::string(Text(txt::kMgmtRoot)) + "\\" + record;
}

// Runs one relay-agent command on every LAN interface of the record; the
// last interface's outcome decides.
template <typename Command>
int OnEachInterface(const std::string& record, Command command) {
  // The components are only counted, and the interfaces are then named by position: "A,,B" gives
  // two, IP-LAN1 and IP-LAN2. With no components nothing runs and the outcome is 1.
  auto components = Split(RecordValue(record, Text(txt::kComponents)), ',');
  std::size_t count = 0;
  for (auto& c : components)
    if (!c.empty()) ++count;
  int outcome = 1;
  for (std::size_t i = 1; i <= count; ++i) {
    std::string miniport;
    if (!TheHost().netkit ||
        !IsSuccess(TheHost().netkit->GetQoSMPName("IP-LAN" + std::to_string(i), &miniport))) {
      outcome = -1;
      continue;
    }
    outcome = IsSuccess(command(miniport)) ? 1 : -1;
  }
  return outcome;
}

int GetScopeNameFor(const std::string& adapter, std::string* out) {
  out->clear();
  std::string address, mask;
  if (!TheHost().netkit || !IsSuccess(TheHost().netkit->GetIPAddr(adapter, &address)) ||
      !IsSuccess(TheHost().netkit->GetIPMask(adapter, &mask)))
    return 1;
  auto a = ParseAddr(address), m = ParseAddr(mask);
  if (!a || !m) return 1;
  std::string subnet = Dotted(*a & *m);
  if (reg::KeyExists(ScopeKey(subnet))) *out = subnet;
  return 1;
}

}  // namespace

// Clears the scope and remote state along with this one, so that no part keeps lists or flags from
// before.
void ResetGlobalState() {
  state = GlobalState();
  ResetScopeFieldState();
  ResetRemoteState();
}
int PendingChanges() { return state.pending; }

int GetDHCPStatus(const std::string& record, std::string* buffer) {
  return GetServiceState(record, buffer);
}

// Asks the "DHCP" record whatever record the caller works on. Up or enabled gives 1, down or
// disabled 0; for any other text the result of the read itself is passed on.
int CheckDHCPStatus() {
  std::string text;
  int r = GetDHCPStatus("DHCP", &text);
  if (!IsSuccess(r)) return r;
  if (text == "Up" || text == Text(txt::kEnabled)) return 1;
  if (text == "Down" || text == Text(txt::kDisabled)) return 0;
  return r;
}

// Disabling takes effect at once, while enabling only stores the state and leaves the service to a
// later DHCPApply. Any other value is accepted and changes nothing.
int SetDHCPStatus(const std::string& record, std::string* value) {
  if (*value == Text(txt::kEnabled)) {
    // A relay agent that cannot be switched off does not keep the server off.
    if (!IsSuccess(DisableInterfaceRAMode(record, *value))) traceEvent(186, "d", DhcpErr(17, 116));
    return SetServiceState(record, *value);
  }
  if (*value == Text(txt::kDisabled)) {
    int r = SetServiceState(record, *value);
    if (IsSuccess(r)) r = ApplyServiceState("DHCP", *value);
    return r;
  }
  return 1;
}

// The buffer is filled in both cases, with the mode or with the "not available" text that goes
// with (5,65).
int GetDHCPMode(const std::string& record, std::string* buffer) {
  std::string key = RecordKey(record), mode;
  if (!key.empty() && IsSuccess(reg::ReadString(key, "Mode", &mode))) {
    *buffer = mode;
    return 1;
  }
  *buffer = Text(txt::kNotAvailable);
  return DhcpErr(5, 65);
}

int SetDHCPMode(const std::string& record, std::string* value) {
  std::string key = RecordKey(record);
  int r = key.empty() ? DhcpErr(5, 65) : reg::WriteString(key, "Mode", *value);
  if (!IsSuccess(r)) {
    *value = Text(txt::kNotAvailable);
    return DhcpErr(5, 65);
  }
  // The mode is already stored by now, so a relay agent that cannot be enabled is traced and the
  // set still succeeds.
  if (*value == "DHCPRelayAgent" && !IsSuccess(EnableInterfaceRAMode(record, *value)))
    traceEvent(189, "d", DhcpErr(17, 117));
  return 1;
}

// Tries to enable the interfaces first; if that fails, they are added to the relay agent instead.
// Success is 2 here and in the two functions below.
int EnableInterfaceRAMode(const std::string& record, const std::string& value) {
  int r = OnEachInterface(record, [](const std::string& name) { return SetIFCmd(name, "enable").execute(); });
  return IsSuccess(r) ? 2 : AddInterfaceToDHCPRA(record, value);
}

int AddInterfaceToDHCPRA(const std::string& record, const std::string&) {
  int r = OnEachInterface(record, [](const std::string& name) { return InterfaceAddCmd(name).execute(); });
  return IsSuccess(r) ? 2 : r;
}

int DisableInterfaceRAMode(const std::string& record, const std::string&) {
  int r = OnEachInterface(record, [](const std::string& name) { return SetIFCmd(name, "disable").execute(); });
  return IsSuccess(r) ? 2 : r;
}

// Rebuilds one scope record per LAN adapter, numbered by the order of the adapters kept:
// "IP-LAN1,X,IP-LAN2" gives DHCP-LAN1 and DHCP-LAN2. The record is copied from "DHCP-LAN" before
// its own adapter, subnet and addresses are set on it. An adapter without a matching scope gets an
// empty subnet.
int GetAndWriteDHCPAdapterList(const std::string& record) {
  std::vector<std::string> list;
  int n = 1;
  for (const auto& adapter : Split(RecordValue("IP", Text(txt::kComponents)), ',')) {
    if (adapter.compare(0, 6, "IP-LAN") != 0) continue;
    std::string scope = "DHCP-LAN" + std::to_string(n++);
    CopyRecord(scope, "DHCP-LAN");
    SetRecordValue(scope, Text(txt::kSsName), adapter);
    std::string subnet;
    GetScopeNameFor(adapter, &subnet);
    SetRecordValue(scope, Text(txt::kSubNetNo), subnet);
    SetIPAddrToTempLoc(scope, adapter);
    SetIPMaskToTempLoc(scope, adapter);
    list.push_back(scope);
  }
  SetRecordValue(record, Text(txt::kComponents), Join(list, ","));
  return 1;
}

int HandleInitSS(const std::string& record) {
  std::string key = RecordKey(record);
  std::uint32_t flag = 0;
  int r = key.empty() ? MapSysError(2) : reg::ReadDword(key, Text(txt::kSubSysInitDone), &flag);
  traceEvent(5, "sdd", record.c_str(), static_cast<int>(flag), r);
  // The stored flag outlives the process: a later load finds it, skips the work and only sets its
  // own flag.
  if (flag != 0) {
    state.init_done = true;
    return r;
  }
  if (int a = GetAndWriteDHCPAdapterList(record); !IsSuccess(a)) return a;
  // The option names are opened only where the DHCP server's key exists, and a result other than 1
  // ends the first start.
  if (reg::KeyExists(Text(txt::kDhcpServerKey))) {
    for (const char* option : {"O128", "O151", "O191"})
      if (OpenOptionName(option) != 1) return DhcpErr(4, 74);
  }
  if (!IsSuccess(GetE2Info(record))) return DhcpErr(4, 75);
  HandleRMScopeInit(record);
  if (key.empty()) return MapSysError(2);
  // Written last, so a step that failed above leaves the flag unset and the next global get starts
  // over.
  r = reg::WriteDword(key, Text(txt::kSubSysInitDone), 1);
  if (IsSuccess(r)) state.init_done = true;
  return r;
}

int HandleDHCPGlobalFields(const std::string& record, const std::string& field, std::string* buffer, int mode) {
  int result = 1;
  FunctionTrace trace(13, &result, "ss", record.c_str(), field.c_str());
  // A standard field is answered with result still 1.
  if (AnswerStandardField(record, field, buffer, mode)) return result;
  state.lists.Load(record, 255);
  // The field list is asked before the option list, so a name found in both goes to the table.
  if (ListHas(state.lists.fields, field)) {
    result = RunTable(kGlobalProcs, std::size(kGlobalProcs), mode, record, field, buffer);
  } else if (ListHas(state.lists.options, field)) {
    traceEvent(15, "s", field.c_str());
    result = AccessOptionValue("", field, mode, buffer);
  } else {
    result = DhcpErr(4, 59);
  }
  // Runs on the error route as well, so whatever text is left stays within the limit.
  Cut(buffer);
  traceEvent(16, "s", buffer->c_str());
  return result;
}

int GetGlobalInfo(const std::string& record, const std::string& field, std::string* buffer) {
  // The outcome is not passed on: the get is answered even when the first start fails, and the
  // next get tries again.
  if (!state.init_done) HandleInitSS(record);
  return HandleDHCPGlobalFields(record, field, buffer, kGetMode);
}

int SetGlobalInfo(const std::string& record, const std::string& field, std::string* buffer) {
  // The value is checked before the dispatcher runs, so a refused O191 is neither stored nor
  // counted.
  if (IEquals(field, "O191") && CheckO191(*buffer) != 1) return DhcpErr(4, 122);
  int r = HandleDHCPGlobalFields(record, field, buffer, kSetMode);
  if (IsSuccess(r)) ++state.pending;
  return r;
}

int GetScopeInfoExport(const std::string& record, const std::string& field, std::string* buffer) {
  return HandleDHCPScopeFields(record, field, buffer, kGetMode);
}

// Raises the same count as the global sets, so one DHCPApply covers both.
int SetScopeInfoExport(const std::string& record, const std::string& field, std::string* buffer) {
  int r = HandleDHCPScopeFields(record, field, buffer, kSetMode);
  if (IsSuccess(r)) ++state.pending;
  return r;
}

int DHCPApply(const std::string&, std::string* buffer) {
  // After three successful sets the count is 3 and the apply runs; a second apply right after it
  // finds 0 and answers 1 without touching the service.
  if (state.pending == 0) return 1;
  int r = ApplyServiceState("DHCP", *buffer);
  // A failed apply keeps the count, so the next apply still carries the changes.
  if (IsSuccess(r)) state.pending = 0;
  return r;
}

}  // namespace kvt::leasecfg

namespace kvt::leasecfg {

int HandleRemoteScopeFields(const std::string& record, const std::string& field, std::string* buffer, int mode) {
  return HandleDHCPScopeFields(record, field, buffer, mode);
}

}  // namespace kvt::leasecfg
