// The entry points of the services, each going to what app registered.

#include "termproxy/config/services.h"

namespace kvt::vorx {
namespace {

// Forwards each services, feature-code and hot-desk call to the matching entry of one table,
// g_calls, which RegisterServicesCalls fills. An entry may be empty, and that is tested before the
// call: actions then do nothing, while queries and requests answer with a fixed value that means
// no handler. Arguments pass through unchecked, so range and null checks belong to the callers or
// the registered functions.
constexpr int kNotAvailable = 50;
// Assigned and read without a lock, so registration has to come before other threads call in.
ServicesCalls g_calls;

}  // namespace

// Replaces the whole table and merges nothing: an entry left empty in `calls` switches that
// service off, even if an earlier registration had set it.
void RegisterServicesCalls(const ServicesCalls& calls) { g_calls = calls; }

void SetServicesMode(int set_index, int mode) {
  if (g_calls.set_services_mode) g_calls.set_services_mode(set_index, mode);
}
void EnterServicesMenu(int set_index) {
  if (g_calls.enter_services_menu) g_calls.enter_services_menu(set_index);
}
// The null test must stay first, as && then skips the call. With no handler, no message counts as
// a menu key.
bool IsMenuKey(const std::uint8_t* message, const SetDataBlock& row) {
  return g_calls.is_menu_key != nullptr && g_calls.is_menu_key(message, row);
}
void HandleServicesKey(int set_index, const std::uint8_t* message) {
  if (g_calls.handle_services_key) g_calls.handle_services_key(set_index, message);
}
void ShowUpdatingServicesMenu(int set_index) {
  if (g_calls.show_updating_services_menu) g_calls.show_updating_services_menu(set_index);
}
// Null is an ordinary answer here, with or without a handler; the caller then falls back to the
// English name.
const char* FeatureNameInLanguage(int language, int feature_index) {
  return g_calls.feature_name_in_language ? g_calls.feature_name_in_language(language, feature_index) : nullptr;
}
void InvokePxqFeature(int set_index, int feature) {
  if (g_calls.invoke_pxq_feature) g_calls.invoke_pxq_feature(set_index, feature);
}
// 0 says only that the handler was called, not that the request succeeded; 50 says there was none.
int OnPxqRequest(int instance, const std::uint8_t* message, std::size_t length) {
  if (!g_calls.on_pxq_request) return kNotAvailable;
  g_calls.on_pxq_request(instance, message, length);
  return 0;
}
void OnPxqClientClosed(int instance) {
  if (g_calls.on_pxq_client_closed) g_calls.on_pxq_client_closed(instance);
}
void AuditPxqApplications() {
  if (g_calls.audit_pxq_applications) g_calls.audit_pxq_applications();
}
void EndPxqSession(int set_index, const std::uint8_t* request) {
  if (g_calls.end_pxq_session) g_calls.end_pxq_session(set_index, request);
}
void SendPxqKeyEvent(int set_index, int key) {
  if (g_calls.send_pxq_key_event) g_calls.send_pxq_key_event(set_index, key);
}
// Has no entry of its own: it sends key 0x10 as a key event, so it depends on send_pxq_key_event
// being registered.
void SendPxqSetReleased(int set_index) { SendPxqKeyEvent(set_index, 0x10); }
void SendPxqDisplayBlock(int set_index, const std::uint8_t* message) {
  if (g_calls.send_pxq_display_block) g_calls.send_pxq_display_block(set_index, message);
}
void SendPxqIndicatorBlock(int set_index, int up, int down, int right, int left) {
  if (g_calls.send_pxq_indicator_block) g_calls.send_pxq_indicator_block(set_index, up, down, right, left);
}
void NotifyHotDeskApp(int set_index) {
  if (g_calls.notify_hot_desk_app) g_calls.notify_hot_desk_app(set_index);
}
int ClearHotDeskPassword(std::uint32_t dn) {
  if (!g_calls.clear_hot_desk_password) return kNotAvailable;
  g_calls.clear_hot_desk_password(dn);
  return 0;
}
// As with OnPxqRequest, 0 means handed over: whether the codec really changed is not known from
// the result.
int ChangeCodec(std::int32_t dn, std::int32_t codec) {
  if (!g_calls.change_codec) return kNotAvailable;
  g_calls.change_codec(dn, codec);
  return 0;
}
int ChangeJitterBuffer(std::int32_t dn, std::int32_t value) {
  if (!g_calls.change_jitter_buffer) return kNotAvailable;
  g_calls.change_jitter_buffer(dn, value);
  return 0;
}
void AnnounceCodecChange(std::int32_t dn, std::int32_t requested, std::int32_t codec, bool by_administrator) {
  if (g_calls.announce_codec_change) g_calls.announce_codec_change(dn, requested, codec, by_administrator);
}
// The handler's own result is returned unchanged, so it can be any int; -1, not 50, stands for no
// handler.
int DeregisterSets(int count, const char* strings, std::size_t size) {
  return g_calls.deregister_sets ? g_calls.deregister_sets(count, strings, size) : -1;
}
int CheckHotDeskRequest(const std::uint8_t* head, std::uint32_t dn_a, std::uint32_t dn_b) {
  return g_calls.check_hot_desk_request ? g_calls.check_hot_desk_request(head, dn_a, dn_b) : -1;
}
void StartHotDesking(int home_index, int visited_index) {
  if (g_calls.start_hot_desking) g_calls.start_hot_desking(home_index, visited_index);
}
void CancelHotDesking(int home_index) {
  if (g_calls.cancel_hot_desking) g_calls.cancel_hot_desking(home_index);
}

}  // namespace kvt::vorx
