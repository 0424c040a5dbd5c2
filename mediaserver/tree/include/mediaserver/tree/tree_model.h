#pragma once
// The tree of ZebManager's resources: one item per connected client with one
// child per resource it holds. The window shows it when there is one; the
// model lives apart from any window so that service mode behaves the same,
// and every change of a resource item is told to the client's resource
// monitors.
//
// Items are numbered from 1; a record keeps the numbers of its items. A
// client item's data is its index, a resource item's data its item id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mediaserver/server/client.h"
#include "platform/errors.h"

namespace kvt::zbm {

// Resource item types.
inline constexpr int kTreeAddress = 1;   // the client address
inline constexpr int kTreeWelq = 2;      // the WELQ listener
inline constexpr int kTreeStimulus = 3;  // index: stimulus slot
inline constexpr int kTreeMedia = 4;     // index: media slot
inline constexpr int kTreeVdi = 5;       // index: VDI channel
inline constexpr int kTreeLineDial = 6;  // index: the line-dial channel's handle

// Resource item ids, as monitors see them.
inline constexpr std::uint32_t kItemAddress = 0x80000000;
inline constexpr std::uint32_t kItemWelq = 0x80000001;
inline constexpr std::uint32_t kItemMediaBase = 0x10000;
inline constexpr std::uint32_t kItemStimulusBase = 0x20000;  // the line-dial channel too, by handle - 1
inline constexpr std::uint32_t kItemVdiBase = 0x30000;

// The tree exists from the main window's creation until its destruction;
// without it every tree call gives 1400.
void TreeViewCreate();
void TreeViewDestroy();
bool TreeViewExists();

// Client items: "%s: ??? (%X)" or "??? (%X)" when added, "%s: %s (%d-%d)" or
// "%s (%d-%d)" (user name, kind name or else display name, index, kind) when
// updated. Removing an item removes its children.
int TreeClientAdd(ClientRecord* client);
int TreeClientUpdate(ClientRecord* client);
int TreeClientRemove(ClientRecord* client);

// Resource items under the client's item, kept sorted by text. Add sends
// 0x2032, update (types 3 to 5) 0x2033, remove 0x2034 to the client's
// resource monitors. 87 for bad arguments, 183 for a second line-dial item,
// 13 when the client has no item or a text cannot be made.
int TreeResourceAdd(ClientRecord* client, int type, std::uint32_t index);
int TreeResourceUpdate(ClientRecord* client, int type, std::uint32_t index);
int TreeResourceRemove(ClientRecord* client, int type, std::uint32_t index);

// The item id and text of a resource (as the tree and monitors show it);
// 87 for a type or index out of range, 50 for a kind whose text nobody has
// set, else the text's own result.
std::uint32_t ResourceItemId(int type, std::uint32_t index);
int ResourceItemText(const ClientRecord& client, int type, std::uint32_t index, std::string* text);

// The text of a kind that a library above the tree describes (stimulus,
// media and VDI channels), set at start-up: it fills `buffer` (NUL-ended,
// cut to `size`) for the resource at `index` and gives 0, or an error. 87 for
// a type without a kind or with a text of the tree's own.
using ResourceTextFn = int (*)(char* buffer, std::size_t size, std::size_t index);
int TreeResourceTextSet(int type, ResourceTextFn text);

// Sends 0x2032 (added), 0x2033 (changed) or 0x2034 (removed) about an item of
// `owner` to each of clients 0 to 30 in its resource-monitor mask. 87 for a
// null record or code 0, or an added or changed item without text; 13 for
// another code; else 0.
int MonitorItemNotify(ClientRecord* owner, std::uint16_t code, std::uint32_t item_id, std::string_view text);

// Hands the server the client items (ClientHooks) and so keeps one item per
// connected client; app/ calls it at start-up.
void TreeHandlersRegister();

// ---- For the window ----------------------------------------------------------

struct TreeItem {
  std::uint32_t handle = 0;
  std::uint32_t parent = 0;  // 0: a client item at the root
  std::uint32_t data = 0;
  std::string text;
};
// Every item in display order: each client item followed by its children.
std::vector<TreeItem> TreeItems();
// The data of an item; false when there is no such item.
bool TreeItemData(std::uint32_t handle, std::uint32_t* data);
// Runs after every change of the tree, on the thread that changed it.
void TreeSetObserver(std::function<void()> observer);

}  // namespace kvt::zbm
