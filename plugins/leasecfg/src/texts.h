/*
 * Gives names to the indexes of the registry paths, value names and words the plugin uses, and
 * declares the lookup and the fillers. Text answers the raw entry, marks included, so a path with
 * a mark has to go through Fill or FillOption before it is used as a key.
 */
#pragma once
// The fixed texts LEASECFG names, by their index in the message-text table.
#include <string>

namespace kvt::leasecfg {

namespace txt {
inline constexpr int kMgmtRoot = 0;
inline constexpr int kServiceName = 14;
inline constexpr int kIpAddress = 16;
// Serves both as a value name in the scope key and in the record's binding key.
inline constexpr int kSubnetMask = 17;
inline constexpr int kComponents = 21;
inline constexpr int kSubSysInitDone = 41;
// The path ends in the option number, so FillOption(kOptionInfo, 6) ends in "006".
inline constexpr int kOptionInfo = 50;
inline constexpr int kOptionName = 51;
inline constexpr int kOptionValue = 52;
inline constexpr int kOptionType = 53;
inline constexpr int kGlobalOption = 54;
// Has two marks, subnet and option, and so needs the FillOption with three arguments.
inline constexpr int kSubnetOption = 55;
inline constexpr int kSubnet = 56;
inline constexpr int kScopeServer = 57;
inline constexpr int kRole = 58;
inline constexpr int kServerIpAddress = 59;
inline constexpr int kServerHostName = 60;
inline constexpr int kServerNetBiosName = 61;
inline constexpr int kSubnetAddress = 62;
inline constexpr int kSubnetName = 63;
inline constexpr int kSubnetComment = 64;
inline constexpr int kSubnetState = 65;
inline constexpr int kExcludedIpRanges = 66;
inline constexpr int kIpRanges = 67;
inline constexpr int kStartAddress = 68;
inline constexpr int kEndAddress = 69;
inline constexpr int kInUseClusters = 70;
inline constexpr int kUsedClusters = 71;
// The letters stand before a number in object names such as "R1"; ObjectNumber reads the number
// back.
inline constexpr int kLetterRange = 72;
inline constexpr int kLetterExcl = 73;
inline constexpr int kLetterResv = 74;
inline constexpr int kLetterOption = 75;
inline constexpr int kReservedIps = 76;
inline constexpr int kClientUid = 77;
inline constexpr int kSubnetOptions = 79;
inline constexpr int kGlobalOptions = 80;
inline constexpr int kSubNetNo = 81;
inline constexpr int kDhcpServerService = 82;
// Disabled and Enabled are the words a scope's state is read and set with.
inline constexpr int kDisabled = 118;
inline constexpr int kNotAvailable = 121;
inline constexpr int kEnabled = 125;
inline constexpr int kSsName = 190;
inline constexpr int kVorxConfig = 339;
inline constexpr int kHvoAddress = 344;
inline constexpr int kHvoPort = 345;
inline constexpr int kHvoRetry = 346;
inline constexpr int kIdString = 354;
inline constexpr int kHvoAction = 355;
inline constexpr int kLocalServer = 356;
inline constexpr int kDataFolder = 357;
// Each LAN record pairs with the adapter of the same number, and GetIPMapForDHCPSS does the
// matching.
inline constexpr int kLan1Record = 382;
inline constexpr int kLan2Record = 383;
inline constexpr int kLan1Adapter = 384;
inline constexpr int kLan2Adapter = 385;
// Its mark takes the record name, not a subnet.
inline constexpr int kBinding = 386;
inline constexpr int kLetterLease = 389;
inline constexpr int kDhcpServerKey = 390;
}  // namespace txt

// The text of an index ("" outside the table).
const char* Text(int index);

// A text with its "%s" (and "%03d") filled in order.
std::string Fill(int index, const std::string& s);
// The number is padded to three digits; a longer one is not cut.
std::string FillOption(int index, int option);
std::string FillOption(int index, const std::string& subnet, int option);

}  // namespace kvt::leasecfg
