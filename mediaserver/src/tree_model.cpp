/*
 * Keeps a two-level tree of texts: clients are the roots and their resources the children, all in
 * one flat list guarded by one mutex. The client records hold the handles of their items, and the
 * handles are how later updates and removals find them. A change builds its text first, edits the
 * list under the mutex, then calls the observer with the mutex released; resource changes finally
 * go to the client's resource monitors. The view must be created, and a client added, before
 * resources can be added under it.
 */
#include "mediaserver/tree_model.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "mediaserver/monitor.h"
#include "mediaserver/signaling.h"

namespace kvt::zbm {
namespace {

// Includes the terminating NUL, so an item text made by Format has at most 127 characters.
constexpr std::size_t kItemTextSize = 128;

struct Tree {
  bool exists = false;
  // Starts at 1 because 0 stands for "no item" in the records and for "no parent" in a root.
  std::uint32_t next_handle = 1;
  std::vector<TreeItem> items;  // in insertion order
  // One for the whole program, whichever client it hangs under; 0 when there is none.
  std::uint32_t line_dial_item = 0;
  std::function<void()> observer;
};

std::mutex g_mutex;
Tree g_tree;  // guarded by g_mutex

// Must be called without g_mutex, which is not recursive. The observer is copied under the lock
// and run outside it, so it may itself call TreeItems or TreeItemData without a deadlock.
void Notify() {
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    observer = g_tree.observer;
  }
  if (observer) observer();
}

// With g_mutex held.
TreeItem* Find(std::uint32_t handle) {
  if (handle == 0) return nullptr;
  auto it = std::find_if(g_tree.items.begin(), g_tree.items.end(),
                         [handle](const TreeItem& item) { return item.handle == handle; });
  // The pointer is good only until the next Insert or Erase, as both can move the vector's
  // elements.
  return it == g_tree.items.end() ? nullptr : &*it;
}

// With g_mutex held. The parent is not checked here; callers look it up first or pass 0 for a
// root.
std::uint32_t Insert(std::uint32_t parent, std::uint32_t data, std::string text) {
  const std::uint32_t handle = g_tree.next_handle++;
  // After 0xFFFFFFFF the counter wraps to 0, which is skipped because it means "no item".
  if (g_tree.next_handle == 0) g_tree.next_handle = 1;
  g_tree.items.push_back({handle, parent, data, std::move(text)});
  return handle;
}

// With g_mutex held, and never with handle 0: roots have parent 0, so all of them would match.
// Direct children go too, which is the whole subtree as resources have no children of their own.
void Erase(std::uint32_t handle) {
  std::erase_if(g_tree.items, [handle](const TreeItem& item) { return item.handle == handle || item.parent == handle; });
  // The line-dial item may have gone as a child of the erased client; clearing its handle lets the
  // next line-dial item be added.
  if (g_tree.line_dial_item != 0 && Find(g_tree.line_dial_item) == nullptr) g_tree.line_dial_item = 0;
}

bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts are needed because tolower is undefined for negative values other than EOF, which
    // a plain char above 0x7F can be.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// Guards the array accesses in ItemField, so it must pass before any of the item helpers is
// called. Address and WELQ exist once per client and ignore the index.
bool ValidIndex(int type, std::uint32_t index) {
  switch (type) {
    case kTreeAddress:
    case kTreeWelq:
      return true;
    case kTreeStimulus:
      return index < kStimSlots;
    case kTreeMedia:
      return index < kMediaSlots;
    case kTreeVdi:
      return index < kVdiSlots;
    case kTreeLineDial:
      // Counted from 1, since ResourceItemId subtracts one.
      return index != 0 && index <= 0xFFFF;
    default:
      return false;
  }
}

// The record's field that keeps the item of a resource; the line-dial item
// is kept once for the program instead, so callers take it apart first.
std::uint32_t& ItemField(ClientRecord* client, int type, std::uint32_t index) {
  // The caller holds the client's resource_lock for as long as it uses the returned reference.
  ClientResources& res = client->res;
  switch (type) {
    case kTreeWelq:
      return res.welq_tree_item;
    case kTreeStimulus:
      return res.stim[index].tree_item;
    case kTreeMedia:
      return res.media[index].tree_item;
    case kTreeVdi:
      return res.vdi[index].tree_item;
    default:
      return res.address_tree_item;
  }
}

// Reads and clears the kept handle in one step. Like ItemOf and KeepItem it needs g_mutex held,
// which alone guards the line-dial handle.
std::uint32_t TakeItem(ClientRecord* client, int type, std::uint32_t index) {
  if (type == kTreeLineDial) return std::exchange(g_tree.line_dial_item, 0);
  // Lock order is g_mutex first, then resource_lock; taking g_mutex while holding a resource_lock
  // could deadlock.
  std::lock_guard<std::mutex> lock(client->resource_lock);
  return std::exchange(ItemField(client, type, index), 0);
}

std::uint32_t ItemOf(ClientRecord* client, int type, std::uint32_t index) {
  if (type == kTreeLineDial) return g_tree.line_dial_item;
  std::lock_guard<std::mutex> lock(client->resource_lock);
  return ItemField(client, type, index);
}

void KeepItem(ClientRecord* client, int type, std::uint32_t index, std::uint32_t handle) {
  if (type == kTreeLineDial) {
    g_tree.line_dial_item = handle;
    return;
  }
  std::lock_guard<std::mutex> lock(client->resource_lock);
  ItemField(client, type, index) = handle;
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[kItemTextSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

void TreeViewCreate() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tree.exists = true;
  }
  Notify();
}

void TreeViewDestroy() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // next_handle is not reset, so handles still kept in client records do not match items of a
    // view created later. The observer stays set as well.
    g_tree.exists = false;
    g_tree.items.clear();
    g_tree.line_dial_item = 0;
  }
  Notify();
}

bool TreeViewExists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_tree.exists;
}

int TreeClientAdd(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::string user = client->user_name.Get();
  std::string text = user.empty() ? Format("??? (%X)", client->index) : Format("%s: ??? (%X)", user.c_str(), client->index);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // Adding a client again replaces its item, and the resource items below the old one go with
    // it.
    if (std::uint32_t old = client->client_tree_item.exchange(0); old != 0) Erase(old);
    client->client_tree_item.store(Insert(0, client->index, std::move(text)));
  }
  Notify();
  return 0;
}

int TreeClientUpdate(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::string user = client->user_name.Get();
  // A kind name, when set, takes precedence over the client's own display name.
  const char* kind_name = client->kind_name.load();
  const std::string name = kind_name != nullptr ? std::string(kind_name) : client->display_name.Get();
  const int kind = client->kind.load();
  std::string text = user.empty() ? Format("%s (%d-%d)", name.c_str(), client->index, kind)
                                  : Format("%s: %s (%d-%d)", user.c_str(), name.c_str(), client->index, kind);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    TreeItem* item = Find(client->client_tree_item.load());
    if (item == nullptr) return err::kInvalidData;
    item->text = std::move(text);
  }
  Notify();
  return 0;
}

int TreeClientRemove(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // The record's handle is cleared even when the item turns out to be gone already.
    std::uint32_t handle = client->client_tree_item.exchange(0);
    if (Find(handle) == nullptr) return err::kInvalidData;
    Erase(handle);
  }
  Notify();
  return 0;
}

std::uint32_t ResourceItemId(int type, std::uint32_t index) {
  switch (type) {
    case kTreeAddress:
      return kItemAddress;
    case kTreeWelq:
      return kItemWelq;
    case kTreeStimulus:
      return kItemStimulusBase + index;
    case kTreeMedia:
      return kItemMediaBase + index;
    case kTreeVdi:
      return kItemVdiBase + index;
    case kTreeLineDial:
      // Line-dial numbers share the stimulus range, shifted by one: index 5 gives
      // kItemStimulusBase + 4, the same id as stimulus slot 4.
      return kItemStimulusBase + index - 1;
    default:
      return 0;
  }
}

// Media and VDI give kNotSupported, which TreeResourceAdd and TreeResourceUpdate turn into
// kInvalidData.
int ResourceItemText(const ClientRecord& client, int type, std::uint32_t index, std::string* text) {
  if (text == nullptr || !ValidIndex(type, index)) return err::kInvalidParameter;
  switch (type) {
    case kTreeAddress: {
      std::uint16_t lad = 0, stnx = 0;
      {
        // Both numbers are read under one lock so that they belong together.
        std::lock_guard<std::mutex> lock(client.resource_lock);
        lad = client.res.lad;
        stnx = client.res.stnx;
      }
      *text = Format("Address %04X - %04X", lad, stnx);
      return 0;
    }
    case kTreeWelq:
      *text = "WELQ";
      return 0;
    case kTreeStimulus: {
      char buffer[kItemTextSize] = {};
      if (int rc = StimChannelText(buffer, sizeof buffer, index); rc != 0) return rc;
      *text = buffer;
      return 0;
    }
    case kTreeLineDial:
      *text = Format("LLDIAL %03X", index);
      return 0;
    default:
      return err::kNotSupported;  // the channel kinds whose texts are not in the tree yet
  }
}

int TreeResourceAdd(ClientRecord* client, int type, std::uint32_t index) {
  if (client == nullptr || !ValidIndex(type, index)) return err::kInvalidParameter;
  std::string text;
  // Made before g_mutex is taken, so the text calls never run under the tree's lock.
  if (ResourceItemText(*client, type, index, &text) != 0 || text.empty()) return err::kInvalidData;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // A second line-dial item is refused, whereas the other types replace their old item below.
    if (type == kTreeLineDial && g_tree.line_dial_item != 0) return err::kAlreadyExists;
    const std::uint32_t parent = client->client_tree_item.load();
    if (Find(parent) == nullptr) return err::kInvalidData;
    if (std::uint32_t old = ItemOf(client, type, index); old != 0) Erase(old);
    KeepItem(client, type, index, Insert(parent, ResourceItemId(type, index), text));
  }
  Notify();
  if (client->resource_monitors.load() != 0)
    MonitorItemNotify(client, zbmwire::notice::kResourceItemAdded, ResourceItemId(type, index), text);
  return 0;
}

int TreeResourceUpdate(ClientRecord* client, int type, std::uint32_t index) {
  // The range test depends on the numeric order of the type constants.
  if (client == nullptr || type < kTreeStimulus || type > kTreeVdi || !ValidIndex(type, index))
    return err::kInvalidParameter;
  std::string text;
  if (ResourceItemText(*client, type, index, &text) != 0 || text.empty()) return err::kInvalidData;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    TreeItem* item = Find(ItemOf(client, type, index));
    if (item == nullptr) return err::kInvalidHandle;
    // Copied, not moved, because the monitors are sent the same text below.
    item->text = text;
  }
  Notify();
  if (client->resource_monitors.load() != 0)
    MonitorItemNotify(client, zbmwire::notice::kResourceItemChanged, ResourceItemId(type, index), text);
  return 0;
}

int TreeResourceRemove(ClientRecord* client, int type, std::uint32_t index) {
  if (client == nullptr || !ValidIndex(type, index)) return err::kInvalidParameter;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // Taken out of the record before the check, so a stale handle is dropped even when the call
    // fails.
    const std::uint32_t handle = TakeItem(client, type, index);
    if (Find(handle) == nullptr) return err::kInvalidHandle;
    Erase(handle);
  }
  Notify();
  if (client->resource_monitors.load() != 0)
    MonitorItemNotify(client, zbmwire::notice::kResourceItemRemoved, ResourceItemId(type, index), {});
  return 0;
}

// Returns a copy in display order: each root in insertion order, followed by its children sorted
// by text without regard to case. Children with equal texts keep their insertion order.
std::vector<TreeItem> TreeItems() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<TreeItem> out;
  for (const TreeItem& root : g_tree.items) {
    if (root.parent != 0) continue;
    out.push_back(root);
    std::vector<TreeItem> children;
    for (const TreeItem& item : g_tree.items) {
      if (item.parent == root.handle) children.push_back(item);
    }
    std::stable_sort(children.begin(), children.end(),
                     [](const TreeItem& a, const TreeItem& b) { return LessNoCase(a.text, b.text); });
    out.insert(out.end(), children.begin(), children.end());
  }
  return out;
}

bool TreeItemData(std::uint32_t handle, std::uint32_t* data) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const TreeItem* item = Find(handle);
  if (item == nullptr || data == nullptr) return false;
  *data = item->data;
  return true;
}

// A notification already under way on another thread may still call the previous observer after
// this returns, so what that observer refers to must live long enough.
void TreeSetObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tree.observer = std::move(observer);
}

}  // namespace kvt::zbm
