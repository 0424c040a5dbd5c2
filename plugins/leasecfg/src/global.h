#pragma once
// The global DHCP record, the first start, the change count and the
// DHCP server / relay agent switch; the remote-scope records.
#include <string>

namespace kvt::leasecfg {

int GetGlobalInfo(const std::string& record, const std::string& field, std::string* buffer);
int SetGlobalInfo(const std::string& record, const std::string& field, std::string* buffer);
int GetScopeInfoExport(const std::string& record, const std::string& field, std::string* buffer);
int SetScopeInfoExport(const std::string& record, const std::string& field, std::string* buffer);
int DHCPApply(const std::string& record, std::string* buffer);
int GetDHCPMode(const std::string& record, std::string* buffer);
int HandleRemoteScopeFields(const std::string& record, const std::string& field, std::string* buffer, int mode);

int HandleInitSS(const std::string& record);
int HandleDHCPGlobalFields(const std::string& record, const std::string& field, std::string* buffer, int mode);
int GetAndWriteDHCPAdapterList(const std::string& record);
int GetDHCPStatus(const std::string& record, std::string* buffer);
int SetDHCPStatus(const std::string& record, std::string* value);
int SetDHCPMode(const std::string& record, std::string* value);
int EnableInterfaceRAMode(const std::string& record, const std::string& value);
int DisableInterfaceRAMode(const std::string& record, const std::string& value);
int AddInterfaceToDHCPRA(const std::string& record, const std::string& value);

// Remote scopes.
int GetRemoteGlobalInfo(const std::string& record, const std::string& field, std::string* buffer);
int SetRemoteGlobalInfo(const std::string& record, const std::string& field, std::string* buffer);
int AddRemoteScope(const std::string& record, std::string* value);
int DeleteRemoteScope(const std::string& record, std::string* value);
int HandleRMScopeInit(const std::string& record);

// As a fresh load of the library: flags, counters and lists read once.
void ResetGlobalState();
void ResetRemoteState();
int PendingChanges();

}  // namespace kvt::leasecfg
