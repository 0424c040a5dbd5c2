/*
 * Owns one message loop, hands out references and posts its close.
 */
#include "mediaserver/core/main_queue.h"

namespace kvt::zbm {
namespace {

msgloop::MessageLoop g_loop;

}  // namespace

msgloop::MessageLoop& MainLoop() { return g_loop; }

void MainWndPostClose() { g_loop.PostClose(); }

}  // namespace kvt::zbm
