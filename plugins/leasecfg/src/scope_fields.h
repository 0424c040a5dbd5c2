#pragma once
// The fields of a scope record: the table, the object letters, the
// reservations and leases with their cache, the name and description, and
// the deletion of objects.
#include <string>

namespace kvt::leasecfg {

int HandleDHCPScopeFields(const std::string& record, const std::string& field, std::string* buffer, int mode);

int GetScopeName(const std::string& record, std::string* out);
int SetScopeName(const std::string& record, std::string* value);
int GetScopeComment(const std::string& record, std::string* out);
int SetScopeComment(const std::string& record, std::string* value);

// Refreshes the reservation and lease cache of the record's scope.
int GetResvList(const std::string& record, std::string* out);
int GetResvPage(const std::string& record, int page, std::string* out);
int GetResvAddr(const std::string& subnet, const std::string& name, std::string* out);
int ReserveAddr(const std::string& record, const std::string& name, std::string* value);
int DeleteResvAddr(const std::string& subnet, const std::string& name, const std::string& text);
// True when the scope's reservations key holds the address.
bool HasReservationKey(const std::string& subnet, const std::string& address);

int HandleDelObj(const std::string& record, const std::string& subnet, const std::string& name,
                 const std::string& text);
int HandleDelObjMulti(const std::string& record, const std::string& subnet, const std::string& names);

// Forgets the lists read on the first dispatch and the client cache, as a
// fresh load of the library does.
void ResetScopeFieldState();

inline constexpr int kPageSize = 30;
inline constexpr int kPages = 10;

}  // namespace kvt::leasecfg
