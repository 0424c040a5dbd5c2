// zebmanager: the media channel server.

#include "mediaserver/app/main_window.h"
#include "platform/service.h"

int main(int argc, char** argv) { return kvt::service::ExitStatus(kvt::zbm::ZbmMain(argc, argv)); }
