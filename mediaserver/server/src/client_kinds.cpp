// Which program is which kind of client. Clients identify by their file
// name; a name without an extension is looked up with ".exe", so the rows
// carry it. Kind 6 may open the line-dial channel and reserves signalling
// as a WAN client; kind 13 may open the line-dial channel too.

#include <cctype>
#include <string>

#include "mediaserver/core/text.h"
#include "mediaserver/server/client.h"

namespace kvt::zbm {

const std::array<ClientKindEntry, 27> kClientKinds = {{
    {0, "zebmanager.exe", "ZebManager"},
    {1, "helmhost.exe", "Management"},
    {1, "helmview.exe", "Management"},
    {2, "vorx.exe", "Terminal Proxy"},
    {3, "h323gw.exe", "H.323 Gateway"},
    {3, "kvt-h323gw.exe", "H.323 Gateway"},
    {4, "pxq.exe", "Feature Applications"},
    {4, "kvt-pxq.exe", "Feature Applications"},
    {5, "vdimux.exe", "VDI Multiplexer"},
    {6, "lym.exe", "Remote Gateway"},
    {6, "kvt-lym.exe", "Remote Gateway"},
    {7, "dectmgr.exe", "DECT Manager"},
    {8, "zbmmon.exe", "ZBM Monitor"},
    {8, "zbmctl.exe", "ZBM Monitor"},
    {9, "kvt-upgrade-agent.exe", "Upgrade Tools"},
    {9, "kvtstatus.exe", "Upgrade Tools"},
    {9, "kvt-kvtserver.exe", "Upgrade Tools"},
    {10, "tonesrv.exe", "Tone Server"},
    {11, "faxsrv.exe", "Fax Server"},
    {11, "t38relay.exe", "Fax Server"},
    {12, "voicemail.exe", "Voice Mail"},
    {12, "vmrecord.exe", "Voice Mail"},
    {13, "linedial.exe", "Line Dialer"},
    {13, "autodial.exe", "Line Dialer"},
    {14, "diagshell.exe", "Diagnostics"},
    {14, "vorxctl.exe", "Diagnostics"},
    {kKindUnidentified, "", nullptr},
}};

const ClientKindEntry& ClientKindFind(std::string_view file_name) {
  std::string name(file_name);
  if (name.find('.') == std::string::npos) name += ".exe";
  for (const ClientKindEntry& row : kClientKinds) {
    if (*row.file_name == '\0') return row;
    if (EqualNoCase(name, row.file_name)) return row;
  }
  return kClientKinds.back();
}

}  // namespace kvt::zbm
