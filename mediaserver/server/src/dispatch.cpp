/*
 * Takes the message lying in a client's buffer and runs what its kind and code call for, holding
 * the API mutexes that the request's row names. Identification and disconnection are handled here
 * too: both update the record, run the hooks added by other libraries and then tell the client
 * monitors. Record 31 goes through the same path, with its messages written into its buffer by
 * InternalRequest and InternalNotice. Hook sets are shared under one mutex, while the slot for
 * work left until after the mutexes is kept per thread.
 */
#include "mediaserver/server/dispatch.h"

#include <cctype>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/text.h"
#include "mediaserver/core/timers.h"
#include "mediaserver/server/client_monitor.h"
#include "mediaserver/server/pipe_server.h"
#include "platform/net.h"

namespace kvt::zbm {
namespace {

std::mutex g_hooks_mutex;
std::array<ClientHooks, kClientHookSets> g_hooks{};  // guarded by g_hooks_mutex
std::size_t g_hook_count = 0;

// Runs one member of every set, in the order the sets were added.
void RunHooks(int (*ClientHooks::*member)(ClientRecord*), ClientRecord* client) {
  // The sets are copied so that the hooks run without g_hooks_mutex; a hook that calls
  // ClientHooksAdd would otherwise lock it twice. The hooks' results are not used.
  std::array<ClientHooks, kClientHookSets> hooks;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    hooks = g_hooks;
    count = g_hook_count;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (hooks[i].*member != nullptr) (hooks[i].*member)(client);
  }
}

// Takes an API mutex for the client release: waits the usual time and goes
// on without it when it does not come.
bool ReleaseLock(std::uint16_t index) {
  // False covers both an absent mutex and a wait that failed. The caller must unlock only after
  // true.
  return ApiMutexPresent(index) && ApiMutexLock(index, g_api_mutex_wait_ms.load()) == 0;
}

// Where DispatchAfterRelease leaves a handler's finish; a request dispatched
// from inside a handler (the internal client) has a slot of its own.
thread_local std::function<int()>* t_after_release = nullptr;

int DispatchRequest(ClientRecord* client) {
  const std::uint16_t code = RequestCode(*client);
  const std::uint32_t request_id = RequestId(*client);
  const RequestTableEntry* row = RequestTableFind(code);
  // This result stands when no handler is found, and is what the answer at the end then carries.
  int result = err::kNotSupported;
  bool timed_out = false;
  const RequestHandler handler = row != nullptr ? RequestHandlerOf(*row) : nullptr;
  if (handler != nullptr) {
    std::uint16_t taken[2];
    int count = 0;
    for (std::uint16_t index : {row->mutex_a, row->mutex_b}) {
      // An absent first mutex ends the loop, so a row that needs only one must name it in mutex_a.
      if (!ApiMutexPresent(index)) break;
      if (ApiMutexLock(index, g_api_mutex_wait_ms.load()) == 0) {
        taken[count++] = index;
      } else {
        timed_out = true;
        result = err::kTimeout;
        LogWarning("%s (%d) Req %X (%X) - request mutex %d - timeout", client->display_name.Get().c_str(),
                   static_cast<int>(client->index), request_id, static_cast<unsigned>(code),
                   static_cast<int>(index));
      }
    }
    std::function<int()> finish;
    if (!timed_out) {
      // The slot is swapped, not just set: a handler may call InternalRequest, which comes through
      // here again on this thread. The inner request then fills its own finish, and the outer slot
      // is put back afterwards.
      std::function<int()>* outer = std::exchange(t_after_release, &finish);
      result = handler(client);
      t_after_release = outer;
    }
    while (count > 0) ApiMutexUnlock(taken[--count]);
    // Runs after the mutexes are released, and its result replaces the one the handler returned.
    if (finish) result = finish();
    if (result == 0) std::this_thread::yield();
  }
  // Only requests whose handler did not run are answered here; a handler sends its own response,
  // and a second one would carry the same request id.
  if (handler == nullptr || timed_out) {
    if (row == nullptr) LogWarning("Unrecognized request %04X", static_cast<unsigned>(code));
    ReqSendResponse(client, request_id, zbmwire::ResponseCode(code), static_cast<std::uint32_t>(result));
  }
  return result;
}

int DispatchNotice(ClientRecord* client) {
  switch (RequestCode(*client)) {
    case zbmwire::notice::kClientConnected:
      return OnClientConnected(client);
    case zbmwire::notice::kClientDisconnected:
      return OnClientDisconnected(client);
    default:
      return err::kNotSupported;
  }
}

// Calls for the internal client share its one request buffer.
std::recursive_mutex g_internal_mutex;

int DispatchInternalMessage(const std::vector<std::uint8_t>& message) {
  std::lock_guard<std::recursive_mutex> lock(g_internal_mutex);
  ClientRecord& client = g_clients[kInternalClient];
  // The buffer is saved whole and restored after the dispatch, so the outer handler can still read
  // its request id and payload. The largest payload, 524 bytes, and the 10-byte header just fill
  // the 534-byte buffer.
  const auto outer = client.request;  // a call made inside another keeps the outer message
  client.request.fill(0);
  std::copy(message.begin(), message.end(), client.request.begin());
  int result = ReqDispatch(&client);
  client.request = outer;
  return result;
}

}  // namespace

int DispatchAfterRelease(std::function<int()> finish) {
  if (!finish) return err::kInvalidParameter;
  // There is no slot outside a handler, and one slot holds one finish. A second finish left by the
  // same handler therefore runs at once, with the row's mutexes still held.
  if (t_after_release == nullptr || *t_after_release) return finish();
  *t_after_release = std::move(finish);
  return 0;
}

int ReqDispatch(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  switch (RequestKind(*client)) {
    case static_cast<std::uint16_t>(zbmwire::Kind::kRequest):
      return DispatchRequest(client);
    case static_cast<std::uint16_t>(zbmwire::Kind::kNotice):
      return DispatchNotice(client);
    default:
      return err::kNotSupported;
  }
}

int ReqClientIdentify(ClientRecord* client) {
  zbmwire::ClientIdentification id;
  if (zbmwire::Bytes payload = RequestPayload(*client); !payload.empty())
    zbmwire::DecodeClientIdentification(payload, &id);
  const std::string file_name = SafeText(id.file_name, kNameSize - 1);
  client->display_name.Set(file_name);
  client->kind_name.store(nullptr);
  // For "voicemail" the look-up finds voicemail.exe, so the kind becomes 12 and the kind name
  // "Voice Mail", while the display name stays "voicemail". An unknown program gets the end row:
  // kind 15 and no kind name.
  const ClientKindEntry& row = ClientKindFind(file_name);
  if (*row.file_name != '\0') client->kind_name.store(row.display_name);
  client->kind.store(static_cast<std::uint16_t>(row.kind));

  // The user name from the connection goes in either case; the field is filled again only for a
  // client on another machine.
  client->user_name.Clear();
  std::string machine;
  if (!id.machine_name.empty()) {
    std::string host;
    net::HostName(&host);
    if (!EqualNoCase(id.machine_name, host)) {
      machine = SafeText(id.machine_name, kNameSize - 1);
      // The cast to unsigned char is required, as toupper is undefined for negative values other
      // than EOF.
      if (!machine.empty()) machine[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(machine[0])));
      client->user_name.Set(machine);
    }
  }
  // The record is complete by now, so hooks and monitors see the new kind and names.
  RunHooks(&ClientHooks::identified, client);
  if (std::uint32_t monitors = g_client_monitors.load(); monitors != 0)
    SendToSet(monitors, ClientEntryNotice(*client, true));
  if (machine.empty()) {
    LogInfo("Client %d file name set to %s", static_cast<int>(client->index), file_name.c_str());
  } else {
    LogInfo("Client %d file name set to %s - machine name %s", static_cast<int>(client->index), file_name.c_str(),
            machine.c_str());
  }
  return 0;
}

int OnClientConnected(ClientRecord* client) {
  const std::string user = client->user_name.Get();
  if (user.empty()) {
    LogInfo("Client %d connected", static_cast<int>(client->index));
  } else {
    LogInfo("Client %d connected - user %s", static_cast<int>(client->index), user.c_str());
  }
  RunHooks(&ClientHooks::connected, client);
  return 0;
}

// The order is address, channels, client sets, notices, and the connected flag last. An API mutex
// that cannot be had does not stop the release.
int OnClientDisconnected(ClientRecord* client) {
  const bool notification = RequestKind(*client) == static_cast<std::uint16_t>(zbmwire::Kind::kRequest) &&
                            RequestCode(*client) == zbmwire::req::kClientDisconnect;
  const std::uint32_t id = ClientId(*client);
  zebresmgr::ResourceManager* rm = Rm();

  std::uint16_t lad = 0;
  {
    // The address is copied out so that resource_lock is not held during the wait for an API
    // mutex.
    std::lock_guard<std::mutex> lock(client->resource_lock);
    lad = client->res.lad;
  }
  if (lad != 0) {
    const bool locked = ReleaseLock(kMutexClientId);
    if (rm != nullptr) rm->ClientAddressFree(id, lad);
    if (locked) ApiMutexUnlock(kMutexClientId);
  }

  const bool media_locked = ReleaseLock(kMutexMedia);
  const bool ports_locked = ReleaseLock(kMutexPorts);
  RunHooks(&ClientHooks::release, client);
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    // Cleared only after the release hooks, which still find the client's channel handles in the
    // slots.
    client->res = {};
  }
  if (rm != nullptr) rm->ClientGone(id);
  if (ports_locked) ApiMutexUnlock(kMutexPorts);
  if (media_locked) ApiMutexUnlock(kMutexMedia);

  for (std::atomic<std::uint32_t>* set :
       {&g_client_monitors, &g_usage_monitors, &g_platform_watchers, &g_dsp_monitors1, &g_dsp_monitors2})
    SetRemove(*set, client->index);
  // A bit left behind would make the next client in this slot a monitor it never asked to be.
  for (ClientRecord& other : g_clients) other.resource_monitors.fetch_and(~ClientBit(client->index));
  // Must follow the removals above, since it looks at whether the DSP sets are now empty.
  RmMonitorFlagsUpdate();
  if (g_platform_watchers.load() == 0 && GatewayWatchSlot() >= 0) TimerSlotSet(GatewayWatchSlot(), 0, false);

  RunHooks(&ClientHooks::gone, client);
  // The client has already left the set, so it is not told of its own departure.
  if (std::uint32_t monitors = g_client_monitors.load(); monitors != 0)
    SendToSet(monitors, ClientGoneNotice(*client));
  LogInfo("%s (%d) disconnected - %s", client->display_name.Get().c_str(), static_cast<int>(client->index),
          notification ? "notification" : "pipe closed");

  // A pipe client's thread has to be woken to finish the disconnection; the internal client has no
  // such thread, so clearing the flag is enough.
  if (client->index < kPipeClients) {
    PipeClientDrop(client);
  } else {
    client->connected.store(0);
  }
  return 0;
}

// ---- Hooks ------------------------------------------------------------------------------------

int ClientHooksAdd(const ClientHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  // Looking for a duplicate comes before the capacity test, so adding a known set again gives 0
  // even when eight are in. Sets that differ in one member count as different.
  for (std::size_t i = 0; i < g_hook_count; ++i) {
    if (g_hooks[i] == hooks) return 0;
  }
  if (g_hook_count == g_hooks.size()) return err::kNotEnoughMemory;
  g_hooks[g_hook_count++] = hooks;
  return 0;
}

void ClientHooksReset() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = {};
  g_hook_count = 0;
}

// ---- The internal client -------------------------------------------------------------

void InternalClientSetUp(std::uint16_t kind, std::string_view display_name, InternalCallback callback) {
  ClientRecord& client = g_clients[kInternalClient];
  client.index = kInternalClient;
  client.kind.store(kind);
  client.display_name.Set(display_name);
  client.user_name.Clear();
  client.kind_name.store(nullptr);
  {
    std::lock_guard<std::mutex> lock(client.resource_lock);
    client.res = {};
  }
  client.resource_monitors.store(0);
  client.callback.store(callback);
  // The generation rises before connected is set, so references to the earlier internal client no
  // longer match once the new one is up.
  client.generation.fetch_add(1);
  client.connected.store(1);
}

void InternalClientClear() {
  ClientRecord& client = g_clients[kInternalClient];
  // Cleared first, so ClientOf already gives null while the other fields are being emptied.
  client.connected.store(0);
  client.callback.store(nullptr);
  client.kind.store(kKindUnidentified);
  client.kind_name.store(nullptr);
  client.display_name.Clear();
  client.user_name.Clear();
  {
    std::lock_guard<std::mutex> lock(client.resource_lock);
    client.res = {};
  }
  client.resource_monitors.store(0);
  client.client_tree_item.store(0);
}

int InternalRequest(std::uint16_t code, std::uint32_t request_id, zbmwire::Bytes payload) {
  std::vector<std::uint8_t> message;
  // A payload that is too long returns here, before record 31 is touched.
  if (err::Code rc = zbmwire::EncodeRequest(code, request_id, payload, &message); rc != 0)
    return static_cast<int>(rc);
  return DispatchInternalMessage(message);
}

int InternalNotice(std::uint16_t code) {
  std::vector<std::uint8_t> message;
  zbmwire::EncodeNotice(code, {}, &message);
  return DispatchInternalMessage(message);
}

}  // namespace kvt::zbm
