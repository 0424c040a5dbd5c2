#pragma once
// The services menu, the feature-code (PXQ) applications, administration
// and hot desking. They live above the libraries that call them (the set
// messages, the stimulus translation, the tick, the OAM pipe), so each entry
// point below goes to the function that app registers at start-up; before
// that nothing is shown and each answers "not available".

#include <cstddef>
#include <cstdint>

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// ---- The services menu ------------------------------------------------------------

// 0 phone screen, 1 services screen.
void SetServicesMode(int set_index, int mode);
// Opens the services menu (the core asked for it).
void EnterServicesMenu(int set_index);
// True when `message` (a set's PELIVOX message, manager first) is a key
// that the services screen takes; press and release alike.
bool IsMenuKey(const std::uint8_t* message, const SetDataBlock& row);
// One key of the services screen (a press).
void HandleServicesKey(int set_index, const std::uint8_t* message);
// " Updating services menu " in the set's language, as a two-second prompt.
void ShowUpdatingServicesMenu(int set_index);
// A default feature's name in a display language, or null when the language
// texts have none (the English name is used then). Index 0 to 11 in the
// order of the default feature table.
const char* FeatureNameInLanguage(int language, int feature_index);

// ---- The feature-code applications ------------------------------------------------

// The core reports that the set dialled feature `feature` ("*9" and it).
void InvokePxqFeature(int set_index, int feature);
// One application message (type 99) of `length` bytes from OAM pipe
// instance `instance`, under the set-table lock: 0, or 50 when not available.
int OnPxqRequest(int instance, const std::uint8_t* message, std::size_t length);
// The OAM pipe instance is gone.
void OnPxqClientClosed(int instance);
// Every 5 s from the tick.
void AuditPxqApplications();
// Ends the set's session, with the application's request or none.
void EndPxqSession(int set_index, const std::uint8_t* request);
// A key of a set in a session (0x10: the user ends it).
void SendPxqKeyEvent(int set_index, int key);
// The set in a session goes away.
void SendPxqSetReleased(int set_index);
// The core changed the display of a monitored set: the stored display
// message from its length byte, and the navigation arrows.
void SendPxqDisplayBlock(int set_index, const std::uint8_t* message);
void SendPxqIndicatorBlock(int set_index, int up, int down, int right, int left);
// Hot desking ended on a visited set: the hot-desking application hears of it.
void NotifyHotDeskApp(int set_index);
// The hot-desking password of a DN (packed) was cleared: 0, 50 not available.
int ClearHotDeskPassword(std::uint32_t dn);

// ---- Administration and hot desking -----------------------------------------------

// DN packed, 1 the default; a code of 50 gives the DN back to the default.
// 0, or 50 when not available.
int ChangeCodec(std::int32_t dn, std::int32_t codec);
int ChangeJitterBuffer(std::int32_t dn, std::int32_t value);
// A codec change for the set with the DN (0: every set), by the
// administrator or by the set's user.
void AnnounceCodecChange(std::int32_t dn, std::int32_t requested, std::int32_t codec, bool by_administrator);
// `count` zero-ended DN texts in `size` bytes (count 0: every set): how many
// sets were found, or -1 when not available.
int DeregisterSets(int count, const char* strings, std::size_t size);
// A hot-desking request: its first four bytes (byte 3: 0 ends, else starts)
// and two plain decimal DNs. The result code (0 to 8), or -1 when not
// available.
int CheckHotDeskRequest(const std::uint8_t* head, std::uint32_t dn_a, std::uint32_t dn_b);
void StartHotDesking(int home_index, int visited_index);
// Hot desking ends for the home set `home_index`.
void CancelHotDesking(int home_index);

// ---- What app registers -----------------------------------------------------------

struct ServicesCalls {
  void (*set_services_mode)(int, int) = nullptr;
  void (*enter_services_menu)(int) = nullptr;
  bool (*is_menu_key)(const std::uint8_t*, const SetDataBlock&) = nullptr;
  void (*handle_services_key)(int, const std::uint8_t*) = nullptr;
  void (*show_updating_services_menu)(int) = nullptr;
  const char* (*feature_name_in_language)(int, int) = nullptr;
  void (*invoke_pxq_feature)(int, int) = nullptr;
  void (*on_pxq_request)(int, const std::uint8_t*, std::size_t) = nullptr;
  void (*on_pxq_client_closed)(int) = nullptr;
  void (*audit_pxq_applications)() = nullptr;
  void (*end_pxq_session)(int, const std::uint8_t*) = nullptr;
  void (*send_pxq_key_event)(int, int) = nullptr;
  void (*send_pxq_display_block)(int, const std::uint8_t*) = nullptr;
  void (*send_pxq_indicator_block)(int, int, int, int, int) = nullptr;
  void (*notify_hot_desk_app)(int) = nullptr;
  void (*clear_hot_desk_password)(std::uint32_t) = nullptr;
  void (*change_codec)(std::int32_t, std::int32_t) = nullptr;
  void (*change_jitter_buffer)(std::int32_t, std::int32_t) = nullptr;
  void (*announce_codec_change)(std::int32_t, std::int32_t, std::int32_t, bool) = nullptr;
  int (*deregister_sets)(int, const char*, std::size_t) = nullptr;
  int (*check_hot_desk_request)(const std::uint8_t*, std::uint32_t, std::uint32_t) = nullptr;
  void (*start_hot_desking)(int, int) = nullptr;
  void (*cancel_hot_desking)(int) = nullptr;
};
void RegisterServicesCalls(const ServicesCalls& calls);

}  // namespace kvt::vorx
