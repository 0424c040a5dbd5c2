#pragma once
// Joins the statistics dialog to the RTP sets: the dialog asks the sets
// whether a media item has one, starts and stops monitor 31 and describes
// the channel; the sets' once-a-second samples and the close of the shown
// set come back to the dialog as queued calls.

namespace kvt::zbm::gui {

void StatsDialogWire();
void StatsDialogUnwire();

}  // namespace kvt::zbm::gui
