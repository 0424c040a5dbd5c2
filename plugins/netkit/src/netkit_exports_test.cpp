/*
 * Pins the symbols NETKIT's library exports and checks that they can be resolved and called by
 * name. The expected set joins NETKIT's own functions with the members and helpers it passes on,
 * and is compared with the library's dynamic symbol table. Further tests resolve the raw names
 * through helmhost, call a few of them and follow calls in the trace by ordinal. Adding or
 * removing an export means changing the tables here too.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "netkit_fixture.h"
#include "testsupport/temp_root.h"

namespace {

using netkit_test::NetkitTest;
using netkit_test::Out;

// These names are the same mangled or demangled, which lets one table serve both the symbol
// comparison and the filter in the resolve test. The order here is not the ordinal order:
// getIPAddr has ordinal 12 but stands further down.
const std::set<std::string> kFunctions = {
    "getAdapterList", "getService", "getQoSMPName", "getCardNo", "getWANMACAddr", "getDriverName",
    "getNetCardInfo", "getDriverVer", "getLinkState", "getLinkSpeed", "getIsWanForWAN", "getIsWanForLAN",
    "getIFName2BitMap", "getBitMap2IFName", "getAdptrMap", "clearService4", "discoverQoSMPName",
    "getIsdnQoSMPName", "getEtherMACAddr", "getDuplexType", "GetIFInstanceIndexAndAdminStatus",
    "getLinkAdminState", "setLinkAdminState", "getIPAddr", "getIPMask", "getIPGateway", "setIPAddr", "setIPMask",
    "setIPGateway", "setIPAddrWithQoS", "setIPMaskWithQoS", "setIPGatewayWithQoS", "isIPAddrDuplicate",
    "getPrimaryWins", "setPrimaryWins", "getAddrParamCount", "getIPAddrAtIndex", "getIPMaskAtIndex",
    "isIPAddrDuplicateMulti", "isSubnetNoDuplicate", "setAddrParam", "getAddrParam", "setIPAddrMulti",
    "getIPAddrMulti", "deleteIPAddrMulti", "setIPAddrAtIndex", "setIPMaskAtIndex", "verifyIPAddrIfUnique",
    "verifyIPMask", "getSecondaryWins", "setSecondaryWins"};

// Kept in demangled form and compared as exact text, so spacing, const and parameter types must
// match what the demangler prints.
const std::set<std::string> kPassedOn = {
    "FlaggedObject::FlaggedObject()", "FlaggedObject::getFlags() const", "FlaggedObject::isAllFlagSet(int) const",
    "FlaggedObject::isAnyFlagSet(int) const", "FlaggedObject::setFlag(int)", "FlaggedObject::resetFlag(int)",
    "FlaggedObject::operator=(FlaggedObject const&)", "GenericArray::entries() const",
    "GenericArray::capacity() const", "GenericArray::GenericArray(GenericArray const&)",
    "GenericArray::operator=(GenericArray const&)", "vtable for GenericArray", "SSInfo::isOK() const",
    "SSInfo::setFields(char const*, char const*)", "SSInfo::getResult() const", "SSInfo::operator=(SSInfo const&)",
    "TokenList::getTokenCount() const", "TokenList::getCurPosition() const", "TokenList::TokenList()",
    "StrLite::StrLite(char*)", "StrLite::~StrLite()", "StrLite::operator==(StrLite const&) const",
    "StrLite::operator==(char const*) const", "StrLite::operator+=(StrLite const&)",
    "StrLite::operator+=(char const*)", "StrLite::operator=(StrLite const&)", "StrLite::operator=(char*)",
    "StrLite::operator char*() const", "StrLite::len() const", "StrLite::upper()", "StrLite::lower()",
    "StrLite::strchr(int) const", "StrLite::strrchr(int) const", "IpAddress::compare(IpAddress const&) const",
    "IpAddress::isOk() const", "IpAddress::operator char const*() const", "GetSystemDrive(char*)",
    "GetDataDrive(char*)", "GetDocsDrive(char*)", "GetQRDrive(char*)", "GetQRCurrent(char*)",
    "GetQRVKLogPath(char*)", "kBasekitComma", "kBasekitFields"};

std::set<std::string> DynamicSymbols(bool demangle) {
  return kvt::plugintest::ExportedNames(kvt::plugintest::PluginLibrary("NETKIT"), demangle);
}

TEST(NetkitExports, TheLibraryShowsItsExportTableAndNothingElse) {
  std::set<std::string> expected = kFunctions;
  expected.insert(kPassedOn.begin(), kPassedOn.end());
  // Equality of sets fails in both directions, on a lost export as well as on a helper that became
  // visible by accident.
  EXPECT_EQ(DynamicSymbols(true), expected);
}

TEST_F(NetkitTest, EveryExportResolvesByNameAndPassedOnMembersWorkThroughIt) {
  std::string resolve = "resolve NETKIT";
  std::size_t names = 0;
  for (const auto& name : kFunctions) {
    resolve += " " + name;
    ++names;
  }
  // Raw names are needed here, since lookup works on the mangled form. The count comes from them
  // and not from the table sizes, because several symbols, such as the variants of one
  // constructor, can demangle to the same text.
  for (const auto& name : DynamicSymbols(false)) {
    if (kFunctions.count(name) != 0) continue;
    resolve += " " + name;
    ++names;
  }
  const auto lines = Run(resolve);
  // One line is expected for each name asked. The member calls that follow use a buffer holding
  // the little-endian number 5: getFlags returns 5, and isAnyFlagSet with 6 returns the common
  // bits, 5 & 6 = 4, rather than 1.
  EXPECT_EQ(lines.size(), names);
  // A member takes its object first: the buffer serves as a FlaggedObject.
  EXPECT_EQ(Run("call NETKIT _ZNK13FlaggedObject8getFlagsEv buf=hex:05000000\n"
                "call NETKIT _ZNK13FlaggedObject12isAnyFlagSetEi buf=hex:05000000 6\n"

                "call NETKIT _Z14GetSystemDrivePc buf"),
            (std::vector<std::string>{Out("_ZNK13FlaggedObject8getFlagsEv", 5, "\\x05"),
                                      Out("_ZNK13FlaggedObject12isAnyFlagSetEi", 4, "\\x05"),
                                      Out("_Z14GetSystemDrivePc", 1, "C:")}));
}

TEST_F(NetkitTest, AHostMaskWithNetkitsBitTracesEveryExportAtItsOrdinal) {
  // 0x1000 is 1 << 12, and 12 is the number that starts NETKIT's trace lines below. Setting it
  // under helmhost turns on tracing without a debug value for NETKIT itself.
  root_.SetDebugValue("helmhost", 0x1000);
  root_.WriteSubsysCfg("[IP-LAN1]\nServiceName=E100B1\n");
  EXPECT_EQ(Run("call NETKIT getService IP-LAN1 buf\ncall NETKIT getIPAddr IP-LAN1 buf"),
            (std::vector<std::string>{Out("getService", 1, "E100B1"),
                                      Out("getIPAddr", netkit_test::Err(6, 1, 1), "")}));
  const std::string trace = root_.Trace();
  EXPECT_NE(trace.find(" 12 open 2 result=1 \"IP-LAN1\"\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" 12 open 12 result=1 \"IP-LAN1\"\n"), std::string::npos) << trace;
  // No Tcpip key is planted for E100B1, so getIPAddr fails. In 0xF8010601 the last three bytes are
  // module 1, category 6 and code 1, the same value as Err(6, 1, 1).
  EXPECT_NE(trace.find(" 12 close 12 result=-134150655 (0xF8010601)\n"), std::string::npos) << trace;
  // basekit's system error is traced as well.
  EXPECT_NE(trace.find(" 12 event 9000 2 1 1\n"), std::string::npos) << trace;
}

}  // namespace
