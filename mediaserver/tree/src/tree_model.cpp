/*
 * Keeps the tree as one flat list under g_mutex, in which a parent number joins a resource item to
 * its client item. Adds and updates make the text first, without that lock; the list is then
 * changed under it, and the observer and the client's monitors hear of the change after it is
 * released. The kKinds table steers the resource calls: index ranges, item ids, texts and the
 * place in the client record that keeps the item's number. A client needs its own item before
 * resources can be added. g_mutex is taken before a client's resource_lock, so callers must not
 * hold resource_lock.
 */
#include "mediaserver/tree/tree_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"

namespace kvt::zbm {
namespace {

// Counts the ending NUL, so an item's text has at most 127 characters.
constexpr std::size_t kItemTextSize = 128;
// A notice adds its own NUL after these, which makes 128 bytes of text at most.
constexpr std::size_t kItemTextMax = 127;  // of a monitor notice

// Two levels are all the list can hold: client items with parent 0, and resource items whose
// parent is a client item's handle.
struct Tree {
  bool exists = false;
  // Not reset when the tree is destroyed, so a number left in a client record from an earlier tree
  // does not match an item of the next one.
  std::uint32_t next_handle = 1;
  std::vector<TreeItem> items;  // in insertion order
  // 0 while there is none. One number serves all clients, which is why a second line-dial item is
  // refused even for another client.
  std::uint32_t line_dial_item = 0;
  std::function<void()> observer;
};

std::mutex g_mutex;
Tree g_tree;  // guarded by g_mutex

// Runs the observer on a copy taken under the lock. The call itself is made without g_mutex, which
// is not recursive, so an observer may call TreeItems or TreeItemData.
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
  // 0 stands for "no item" in the records. The pointer given back points into the vector: it holds
  // until the next Insert or Erase and must not outlive the lock.
  if (handle == 0) return nullptr;
  auto it = std::find_if(g_tree.items.begin(), g_tree.items.end(),
                         [handle](const TreeItem& item) { return item.handle == handle; });
  return it == g_tree.items.end() ? nullptr : &*it;
}

// With g_mutex held. Gives the new item's number; the caller stores it in the record.
std::uint32_t Insert(std::uint32_t parent, std::uint32_t data, std::string text) {
  const std::uint32_t handle = g_tree.next_handle++;
  // After 0xFFFFFFFF the count goes on at 1, because 0 means both "no item" and "at the root".
  if (g_tree.next_handle == 0) g_tree.next_handle = 1;
  g_tree.items.push_back({handle, parent, data, std::move(text)});
  return handle;
}

// With g_mutex held. Takes out an item and its children in one pass, enough for two levels. The
// handle must not be 0: client items have parent 0, so Erase(0) would take every one of them.
// Callers therefore test the number or look it up with Find first.
void Erase(std::uint32_t handle) {
  std::erase_if(g_tree.items, [handle](const TreeItem& item) { return item.handle == handle || item.parent == handle; });
  // The line-dial item may have been a child of the erased client item. Forgetting it here lets
  // another client add one; otherwise each later add would give 183.
  if (g_tree.line_dial_item != 0 && Find(g_tree.line_dial_item) == nullptr) g_tree.line_dial_item = 0;
}

bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
    // through unsigned char.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// ---- The resource kinds ----------------------------------------------------------------

int AddressText(const ClientRecord& client, std::uint32_t, std::string* text);
int WelqText(const ClientRecord&, std::uint32_t, std::string* text);
int LineDialText(const ClientRecord&, std::uint32_t index, std::string* text);

// Where a record keeps the item of a resource. The line-dial item has no
// place in a record: it is kept once for the program.
using ItemSlot = std::uint32_t& (*)(ClientResources& res, std::uint32_t index);

// The text of a kind the tree describes itself.
using OwnTextFn = int (*)(const ClientRecord& client, std::uint32_t index, std::string* text);

// Each kind once: which indexes it has, how monitors know its item, whether
// its text changes, where the item is kept and the text it shows. A kind
// whose text comes from a library above the tree has none here; until that
// library sets it (TreeResourceTextSet) the kind cannot be shown.
struct ResourceKind {
  // Must be the entry's position in kKinds plus 1; the static_assert below checks it.
  int type;
  bool indexed;               // false: one item per client, whatever the index
  std::uint32_t first_index;  // indexes first_index to last_index
  std::uint32_t last_index;
  std::uint32_t item_id_base;  // the item id: the base, plus the index when indexed
  // False makes TreeResourceUpdate give 87 before it looks for an item.
  bool updatable;
  // Null for the line-dial kind alone; the item helpers then use g_tree.line_dial_item. The
  // reference a slot function gives may be used only under the client's resource_lock.
  ItemSlot slot;
  // Null sends ResourceItemText to the text set in g_texts.
  OwnTextFn text;
};

constexpr ResourceKind kKinds[] = {
    {kTreeAddress, false, 0, 0, kItemAddress, false,
     [](ClientResources& res, std::uint32_t) -> std::uint32_t& { return res.address_tree_item; }, AddressText},
    {kTreeWelq, false, 0, 0, kItemWelq, false,
     [](ClientResources& res, std::uint32_t) -> std::uint32_t& { return res.welq_tree_item; }, WelqText},
    {kTreeStimulus, true, 0, kStimSlots - 1, kItemStimulusBase, true,
     [](ClientResources& res, std::uint32_t i) -> std::uint32_t& { return res.stim[i].tree_item; }, nullptr},
    {kTreeMedia, true, 0, kMediaSlots - 1, kItemMediaBase, true,
     [](ClientResources& res, std::uint32_t i) -> std::uint32_t& { return res.media[i].tree_item; }, nullptr},
    {kTreeVdi, true, 0, kVdiSlots - 1, kItemVdiBase, true,
     [](ClientResources& res, std::uint32_t i) -> std::uint32_t& { return res.vdi[i].tree_item; }, nullptr},
    // By the channel's handle, which shares the stimulus channels' item ids.
    {kTreeLineDial, true, 1, 0xFFFF, kItemStimulusBase - 1, false, nullptr, LineDialText},
};
constexpr int kKindCount = static_cast<int>(std::size(kKinds));
// Evaluated while compiling, so an entry added out of order stops the build instead of giving a
// type another kind's rules.
static_assert([] {
  for (int i = 0; i < kKindCount; ++i) {
    if (kKinds[i].type != i + 1) return false;
  }
  return true;
}(), "kKinds is indexed by type - 1");

// The texts set from above, by type - 1.
std::array<std::atomic<ResourceTextFn>, kKindCount> g_texts{};

const ResourceKind* KindOf(int type) { return type >= 1 && type <= kKindCount ? &kKinds[type - 1] : nullptr; }

// The kind of a type whose index is in range, or null.
const ResourceKind* Valid(int type, std::uint32_t index) {
  const ResourceKind* kind = KindOf(type);
  // A kind without indexes accepts whatever index it is given; the range counts for indexed kinds
  // only.
  if (kind == nullptr || (kind->indexed && (index < kind->first_index || index > kind->last_index))) return nullptr;
  return kind;
}

// With g_mutex held: the item of a resource, taken out, read or kept.
std::uint32_t TakeItem(ClientRecord* client, const ResourceKind& kind, std::uint32_t index) {
  // The exchange reads the number and leaves 0 in one step, so the same item cannot be taken
  // twice.
  if (kind.slot == nullptr) return std::exchange(g_tree.line_dial_item, 0);
  std::lock_guard<std::mutex> lock(client->resource_lock);
  return std::exchange(kind.slot(client->res, index), 0);
}

// With g_mutex held. Reads the number and leaves it in place, for a caller that replaces or
// changes the item.
std::uint32_t ItemOf(ClientRecord* client, const ResourceKind& kind, std::uint32_t index) {
  if (kind.slot == nullptr) return g_tree.line_dial_item;
  std::lock_guard<std::mutex> lock(client->resource_lock);
  return kind.slot(client->res, index);
}

// With g_mutex held. Overwrites the number without erasing the item it named; TreeResourceAdd does
// that beforehand.
void KeepItem(ClientRecord* client, const ResourceKind& kind, std::uint32_t index, std::uint32_t handle) {
  if (kind.slot == nullptr) {
    g_tree.line_dial_item = handle;
    return;
  }
  std::lock_guard<std::mutex> lock(client->resource_lock);
  kind.slot(client->res, index) = handle;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[kItemTextSize];
  va_list args;
  va_start(args, format);
  // Cuts a longer text to 127 characters and still ends it with a NUL, so a long user name
  // shortens the item instead of failing.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

int AddressText(const ClientRecord& client, std::uint32_t, std::string* text) {
  std::uint16_t lad = 0, stnx = 0;
  {
    // Both values are read under one lock so that they belong together. This runs before g_mutex
    // is taken. With 0x401 and 0x1 the text is "Address 0401 - 0001".
    std::lock_guard<std::mutex> lock(client.resource_lock);
    lad = client.res.lad;
    stnx = client.res.stnx;
  }
  *text = Format("Address %04X - %04X", lad, stnx);
  return 0;
}

int WelqText(const ClientRecord&, std::uint32_t, std::string* text) {
  *text = "WELQ";
  return 0;
}

// At least three hex digits: handle 0x1A5 gives "LLDIAL 1A5", handle 0x5 "LLDIAL 005", and a
// handle above 0xFFF shows four.
int LineDialText(const ClientRecord&, std::uint32_t index, std::string* text) {
  *text = Format("LLDIAL %03X", index);
  return 0;
}

}  // namespace

// Only opens the tree for changes; items come with later calls of TreeClientAdd.
void TreeViewCreate() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tree.exists = true;
  }
  Notify();
}

// The numbers kept in client records stay as they are; they no longer find an item. The observer
// stays set and runs once more, now seeing an empty tree.
void TreeViewDestroy() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tree.exists = false;
    g_tree.items.clear();
    // This number lives outside the list, so clearing the items does not reset it; a leftover
    // would block the line-dial item of the next tree.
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
    // A second add for the same record replaces its item, children included, so a client does not
    // show twice. The test for 0 keeps Erase from taking the client items of others.
    if (std::uint32_t old = client->client_tree_item.exchange(0); old != 0) Erase(old);
    client->client_tree_item.store(Insert(0, client->index, std::move(text)));
  }
  Notify();
  return 0;
}

int TreeClientUpdate(ClientRecord* client) {
  if (client == nullptr) return err::kInvalidParameter;
  const std::string user = client->user_name.Get();
  const char* kind_name = client->kind_name.load();
  // The kind name wins over the display name. With user "Wks17", kind name "Remote Gateway", index
  // 31 and kind 6 the item reads "Wks17: Remote Gateway (31-6)".
  const std::string name = kind_name != nullptr ? std::string(kind_name) : client->display_name.Get();
  const int kind = client->kind.load();
  std::string text = user.empty() ? Format("%s (%d-%d)", name.c_str(), client->index, kind)
                                  : Format("%s: %s (%d-%d)", user.c_str(), name.c_str(), client->index, kind);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // Finds nothing, and so gives 13, when the client was not added since the tree was created.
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
    std::uint32_t handle = client->client_tree_item.exchange(0);
    // Also stops a handle of 0 from reaching Erase. The record's number is already cleared at this
    // point, whether or not the item was there.
    if (Find(handle) == nullptr) return err::kInvalidData;
    Erase(handle);
  }
  Notify();
  return 0;
}

// Checks the type but not the index; an unknown type gives 0. Stimulus slot 4 has id 0x20004,
// line-dial handle 0x1A5 has 0x1FFFF + 0x1A5 = 0x201A4, and WELQ has 0x80000001 whatever the
// index.
std::uint32_t ResourceItemId(int type, std::uint32_t index) {
  const ResourceKind* kind = KindOf(type);
  if (kind == nullptr) return 0;
  return kind->indexed ? kind->item_id_base + index : kind->item_id_base;
}

int ResourceItemText(const ClientRecord& client, int type, std::uint32_t index, std::string* text) {
  const ResourceKind* kind = Valid(type, index);
  if (text == nullptr || kind == nullptr) return err::kInvalidParameter;
  if (kind->text != nullptr) return kind->text(client, index, text);
  // A kind whose library has not set its text yet cannot be shown.
  const ResourceTextFn fn = g_texts[static_cast<std::size_t>(type - 1)].load();
  // The pointer was loaded once, so a TreeResourceTextSet on another thread cannot turn it null
  // between this test and the call.
  if (fn == nullptr) return err::kNotSupported;
  char buffer[kItemTextSize] = {};
  // On an error the caller's string keeps what it held.
  if (int rc = fn(buffer, sizeof buffer, index); rc != 0) return rc;
  *text = buffer;
  return 0;
}

// A null text takes the kind's text away again, and its items can then be neither added nor
// updated. Items already in the tree keep the text they have.
int TreeResourceTextSet(int type, ResourceTextFn text) {
  const ResourceKind* kind = KindOf(type);
  if (kind == nullptr || kind->text != nullptr) return err::kInvalidParameter;
  g_texts[static_cast<std::size_t>(type - 1)].store(text);
  return 0;
}

int TreeResourceAdd(ClientRecord* client, int type, std::uint32_t index) {
  const ResourceKind* kind = Valid(type, index);
  if (client == nullptr || kind == nullptr) return err::kInvalidParameter;
  std::string text;
  // Made before g_mutex is taken, because the text functions take locks of their own. Whatever
  // error the text gives, the caller gets 13.
  if (ResourceItemText(*client, type, index, &text) != 0 || text.empty()) return err::kInvalidData;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // Tested before anything is changed, so a refused add leaves the present line-dial item alone.
    if (kind->slot == nullptr && g_tree.line_dial_item != 0) return err::kAlreadyExists;
    const std::uint32_t parent = client->client_tree_item.load();
    if (Find(parent) == nullptr) return err::kInvalidData;
    // Adding a resource that already has an item replaces it. g_mutex is held from here through
    // KeepItem, so no other tree call sees the record and the list disagree.
    if (std::uint32_t old = ItemOf(client, *kind, index); old != 0) Erase(old);
    KeepItem(client, *kind, index, Insert(parent, ResourceItemId(type, index), text));
  }
  Notify();
  // Sent without g_mutex and with its result ignored: the add has succeeded even if a monitor
  // cannot be reached. An empty mask saves building the notice.
  if (client->resource_monitors.load() != 0)
    MonitorItemNotify(client, zbmwire::notice::kResourceItemAdded, ResourceItemId(type, index), text);
  return 0;
}

int TreeResourceUpdate(ClientRecord* client, int type, std::uint32_t index) {
  const ResourceKind* kind = Valid(type, index);
  if (client == nullptr || kind == nullptr || !kind->updatable) return err::kInvalidParameter;
  std::string text;
  if (ResourceItemText(*client, type, index, &text) != 0 || text.empty()) return err::kInvalidData;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // A slot holding 0, or the number of an item that went with its client item, finds nothing and
    // gives 6.
    TreeItem* item = Find(ItemOf(client, *kind, index));
    if (item == nullptr) return err::kInvalidHandle;
    // Copied, not moved, because the notice below needs the text too.
    item->text = text;
  }
  Notify();
  if (client->resource_monitors.load() != 0)
    MonitorItemNotify(client, zbmwire::notice::kResourceItemChanged, ResourceItemId(type, index), text);
  return 0;
}

// For the line-dial kind the item is found without looking at client or index, yet both go into
// the notice; pass those it was added with.
int TreeResourceRemove(ClientRecord* client, int type, std::uint32_t index) {
  const ResourceKind* kind = Valid(type, index);
  if (client == nullptr || kind == nullptr) return err::kInvalidParameter;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tree.exists) return err::kInvalidWindowHandle;
    // Clears the record's number even when the item is already gone with its client item, so the
    // slot is free after either result.
    const std::uint32_t handle = TakeItem(client, *kind, index);
    if (Find(handle) == nullptr) return err::kInvalidHandle;
    Erase(handle);
  }
  Notify();
  if (client->resource_monitors.load() != 0)
    MonitorItemNotify(client, zbmwire::notice::kResourceItemRemoved, ResourceItemId(type, index), {});
  return 0;
}

// The payload is the owner's index (u16), the item id (u32) and, except for a removal, the text
// with its NUL. For WELQ of client 31 that is 1F 00, 01 00 00 80, "WELQ", 00.
int MonitorItemNotify(ClientRecord* owner, std::uint16_t code, std::uint32_t item_id, std::string_view text) {
  if (owner == nullptr || code == 0) return err::kInvalidParameter;
  if (code != zbmwire::notice::kResourceItemAdded && code != zbmwire::notice::kResourceItemChanged &&
      code != zbmwire::notice::kResourceItemRemoved)
    return err::kInvalidData;
  std::vector<std::uint8_t> payload;
  zbmwire::AppendU16(&payload, owner->index);
  zbmwire::AppendU32(&payload, item_id);
  if (code != zbmwire::notice::kResourceItemRemoved) {
    if (text.empty()) return err::kInvalidParameter;
    text = text.substr(0, std::min(text.size(), kItemTextMax));
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
  }
  std::vector<std::uint8_t> notice;
  zbmwire::EncodeNotice(code, payload, &notice);
  SendToSet(owner->resource_monitors.load(), notice);
  return 0;
}

// Gives copies, so the caller can work on them without the lock. Clients come in the order they
// were added; children are sorted here, not in the list, so a changed text needs no move there.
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
    // Stable, so children whose texts differ only in case stay in the order they were added.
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

void TreeHandlersRegister() {
  ClientHooks hooks;
  hooks.connected = TreeClientAdd;
  hooks.identified = TreeClientUpdate;
  hooks.gone = TreeClientRemove;
  ClientHooksAdd(hooks);
}

// An empty function turns the calls off. A change under way on another thread may have copied the
// old observer already and can still run it after this returns.
void TreeSetObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tree.observer = std::move(observer);
}

}  // namespace kvt::zbm
