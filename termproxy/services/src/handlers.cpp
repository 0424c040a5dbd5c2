// The table app hands to the entry points of config/services.h.

#include "services_internal.h"

namespace kvt::vorx {

// The table is returned by value and filled by member name, so the order of the members in
// ServicesCalls does not matter here. An entry point added to ServicesCalls needs a line here as
// well, otherwise its member keeps whatever the declaration gives it. EndPxqSessions, which the
// PXQ code calls itself when an application goes, is not handed out through this table.
ServicesCalls ServicesHandlers() {
  ServicesCalls c;
  c.set_services_mode = svc::SetServicesMode;
  c.enter_services_menu = svc::EnterServicesMenu;
  c.is_menu_key = svc::IsMenuKey;
  c.handle_services_key = svc::HandleServicesKey;
  c.show_updating_services_menu = svc::ShowUpdatingServicesMenu;
  c.feature_name_in_language = svc::FeatureNameInLanguage;
  c.invoke_pxq_feature = svc::InvokePxqFeature;
  c.on_pxq_request = svc::OnPxqRequest;
  c.on_pxq_client_closed = svc::OnPxqClientClosed;
  c.audit_pxq_applications = svc::AuditPxqApplications;
  c.end_pxq_session = svc::EndPxqSession;
  c.send_pxq_key_event = svc::SendPxqKeyEvent;
  c.send_pxq_display_block = svc::SendPxqDisplayBlock;
  c.send_pxq_indicator_block = svc::SendPxqIndicatorBlock;
  c.notify_hot_desk_app = svc::NotifyHotDeskApp;
  c.clear_hot_desk_password = svc::ClearHotDeskPassword;
  c.change_codec = svc::ChangeCodec;
  c.change_jitter_buffer = svc::ChangeJitterBuffer;
  c.announce_codec_change = svc::AnnounceCodecChange;
  c.deregister_sets = svc::DeregisterSets;
  c.check_hot_desk_request = svc::CheckHotDeskRequest;
  c.start_hot_desking = svc::StartHotDesking;
  c.cancel_hot_desking = svc::CancelHotDesking;
  return c;
}

}  // namespace kvt::vorx
