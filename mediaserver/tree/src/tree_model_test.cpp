/*
 * Tests the tree through the server fixture, mostly by calling it directly on the internal
 * client's record, which has index 31. Texts() flattens the tree so that order, nesting and
 * wording are compared in one step. The last test also starts the pipe server and connects a real
 * client, to check the notice bytes a monitor receives.
 */
#include "mediaserver/tree/tree_model.h"

#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/testsupport/client.h"
#include "testsupport/wait.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;

// Two leading spaces mark a child, so an item under the wrong parent level fails the comparison as
// well as a wrong text.
std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  for (const TreeItem& item : TreeItems()) texts.push_back((item.parent != 0 ? "  " : "") + item.text);
  return texts;
}

// Gives each test an existing, empty tree; without TreeViewCreate the client adds would give 1400.
class TreeTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    TreeViewCreate();
  }
  void TearDown() override {
    // Runs after every test, including those that did not start the server.
    PipeServerStop();
    InternalClientClear();
    TreeViewDestroy();
    ServerTest::TearDown();
  }
};

TEST_F(TreeTest, ClientItemsShowTheirNamesAndResourcesSortedBeneath) {
  // The 6 comes back as the kind in "(31-6)" below.
  SetUpInternal(6, "lym");
  ClientRecord* client = &g_clients[kInternalClient];
  ASSERT_EQ(TreeClientAdd(client), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"??? (1F)"}));
  client->kind_name.store("Remote Gateway");
  client->user_name.Set("Wks17");
  ASSERT_EQ(TreeClientUpdate(client), 0);
  {
    std::lock_guard<std::mutex> lock(client->resource_lock);
    client->res.lad = 0x401;
    client->res.stnx = 0x1;
  }
  // Added as WELQ, LLDIAL, Address on purpose: the expected order below can then come from sorting
  // only.
  ASSERT_EQ(TreeResourceAdd(client, kTreeWelq, 0), 0);
  ASSERT_EQ(TreeResourceAdd(client, kTreeLineDial, 0x1A5), 0);
  ASSERT_EQ(TreeResourceAdd(client, kTreeAddress, 0), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Wks17: Remote Gateway (31-6)", "  Address 0401 - 0001",
                                               "  LLDIAL 1A5", "  WELQ"}));
  // Another handle does not help: the limit is one line-dial item, not one per handle.
  EXPECT_EQ(TreeResourceAdd(client, kTreeLineDial, 0x1A6), static_cast<int>(err::kAlreadyExists));
  EXPECT_NE(client->res.welq_tree_item, 0u);
  std::uint32_t data = 0;
  // A resource item's data is the id monitors see, while the client item's data is the client's
  // index.
  ASSERT_TRUE(TreeItemData(client->res.welq_tree_item, &data));
  EXPECT_EQ(data, kItemWelq);
  ASSERT_TRUE(TreeItemData(client->client_tree_item.load(), &data));
  EXPECT_EQ(data, kInternalClient);

  EXPECT_EQ(TreeResourceRemove(client, kTreeLineDial, 0x1A5), 0);
  EXPECT_EQ(TreeResourceAdd(client, kTreeLineDial, 0x1A6), 0) << "the line-dial item is free again";
  EXPECT_EQ(TreeResourceRemove(client, kTreeWelq, 0), 0);
  EXPECT_EQ(client->res.welq_tree_item, 0u);
  // The first removal set the record's number to 0, so the second finds no item.
  EXPECT_EQ(TreeResourceRemove(client, kTreeWelq, 0), static_cast<int>(err::kInvalidHandle));
  // The client's item goes with its children.
  EXPECT_EQ(TreeClientRemove(client), 0);
  EXPECT_TRUE(TreeItems().empty());
  // The line-dial item 0x1A6 was still there when the client's item went. Getting 13 and not 183
  // shows that its number was forgotten with it, and that a resource needs a client item.
  EXPECT_EQ(TreeResourceAdd(client, kTreeLineDial, 0x1A7), static_cast<int>(err::kInvalidData));
}

TEST_F(TreeTest, BadArgumentsAndAMissingTreeAreRefused) {
  SetUpInternal();
  ClientRecord* client = &g_clients[kInternalClient];
  ASSERT_EQ(TreeClientAdd(client), 0);
  EXPECT_EQ(TreeResourceAdd(nullptr, kTreeWelq, 0), static_cast<int>(err::kInvalidParameter));
  // The types end at 6, so 7 is the first one past the table.
  EXPECT_EQ(TreeResourceAdd(client, 7, 0), static_cast<int>(err::kInvalidParameter));
  // 92 here and 62 in the next line lie past the last slot of their kinds.
  EXPECT_EQ(TreeResourceAdd(client, kTreeStimulus, 92), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(TreeResourceAdd(client, kTreeVdi, 62), static_cast<int>(err::kInvalidParameter));
  // WELQ's text does not change, so an update is refused as a bad argument before the missing item
  // matters.
  EXPECT_EQ(TreeResourceUpdate(client, kTreeWelq, 0), static_cast<int>(err::kInvalidParameter));
  // TearDown destroys the tree again, which only clears what is already empty.
  TreeViewDestroy();
  EXPECT_EQ(TreeClientAdd(client), static_cast<int>(err::kInvalidWindowHandle));
  EXPECT_EQ(TreeResourceAdd(client, kTreeWelq, 0), static_cast<int>(err::kInvalidWindowHandle));
}

TEST_F(TreeTest, AKindWhoseTextComesFromAboveIsShownOnlyOnceItsTextIsSet) {
  SetUpInternal();
  ClientRecord* client = &g_clients[kInternalClient];
  ASSERT_EQ(TreeClientAdd(client), 0);
  // The texts are kept for the whole program, not per tree, so the test first makes sure that none
  // is set.
  ASSERT_EQ(TreeResourceTextSet(kTreeStimulus, nullptr), 0);
  std::string text;
  // Media and VDI have no text either, as long as nothing in this test program sets one.
  for (int type : {kTreeStimulus, kTreeMedia, kTreeVdi})
    EXPECT_EQ(ResourceItemText(*client, type, 0, &text), static_cast<int>(err::kNotSupported)) << type;
  // The add turns the text's 50 into 13 and leaves the client item as the only one.
  EXPECT_EQ(TreeResourceAdd(client, kTreeStimulus, 4), static_cast<int>(err::kInvalidData));
  EXPECT_EQ(TreeItems().size(), 1u);

  ASSERT_EQ(TreeResourceTextSet(kTreeStimulus,
                                [](char* buffer, std::size_t size, std::size_t index) {
                                  // Shows the index plus 1, so slot 4 reads "STIM 5" while its
                                  // item id stays 0x20000 + 4.
                                  return std::snprintf(buffer, size, "STIM %zu", index + 1) > 0 ? 0 : 13;
                                }),
            0);
  ASSERT_EQ(TreeResourceAdd(client, kTreeStimulus, 4), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"??? (1F)", "  STIM 5"}));
  std::uint32_t data = 0;
  ASSERT_TRUE(TreeItemData(client->res.stim[4].tree_item, &data));
  EXPECT_EQ(data, kItemStimulusBase + 4);
  // The tree's own kinds keep their texts.
  EXPECT_EQ(TreeResourceTextSet(kTreeWelq, nullptr), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(TreeResourceTextSet(7, nullptr), static_cast<int>(err::kInvalidParameter));
  // TearDown does not reset the texts; left set, this one would still be there for later tests.
  ASSERT_EQ(TreeResourceTextSet(kTreeStimulus, nullptr), 0);
}

TEST_F(TreeTest, TheResourceMonitorsOfAClientHearOfItsItems) {
  ASSERT_EQ(PipeServerStart(), 0);
  zbmtest::Client monitor;
  ASSERT_EQ(monitor.Connect(), 0u);
  // Waits for the server's side of the connection, since the mask below names the monitor as
  // client 0.
  ASSERT_TRUE(testsupport::WaitUntil([] { return g_clients[0].connected.load() != 0; }, 2s));
  SetUpInternal();
  ClientRecord* client = &g_clients[kInternalClient];
  ASSERT_EQ(TreeClientAdd(client), 0);
  // Set after the client item was added; client items send no notices, so the monitor hears of the
  // WELQ item alone.
  client->resource_monitors.store(ClientBit(0));
  ASSERT_EQ(TreeResourceAdd(client, kTreeWelq, 0), 0);
  ASSERT_EQ(TreeResourceRemove(client, kTreeWelq, 0), 0);
  std::optional<zbmtest::Bytes> added = monitor.WaitNotice(zbmwire::notice::kResourceItemAdded, 2000);
  ASSERT_TRUE(added);
  // Numbers are little-endian: 31 as two bytes, then 0x80000001 as 01 00 00 80, then the text with
  // its NUL.
  EXPECT_EQ(zbmtest::NoticePayload(*added), (zbmtest::Bytes{31, 0, 0x01, 0, 0, 0x80, 'W', 'E', 'L', 'Q', 0}));
  std::optional<zbmtest::Bytes> removed = monitor.WaitNotice(zbmwire::notice::kResourceItemRemoved, 2000);
  ASSERT_TRUE(removed);
  // A removal ends after the item id, with no text and no NUL.
  EXPECT_EQ(zbmtest::NoticePayload(*removed), (zbmtest::Bytes{31, 0, 0x01, 0, 0, 0x80}));

  EXPECT_EQ(MonitorItemNotify(nullptr, zbmwire::notice::kResourceItemAdded, 1, "x"),
            static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(MonitorItemNotify(client, 0, 1, "x"), static_cast<int>(err::kInvalidParameter));
  // Code 0 counts as a bad argument, but a non-zero code outside the three known ones gives 13.
  EXPECT_EQ(MonitorItemNotify(client, 0x2035, 1, "x"), static_cast<int>(err::kInvalidData));
  EXPECT_EQ(MonitorItemNotify(client, zbmwire::notice::kResourceItemChanged, 1, ""),
            static_cast<int>(err::kInvalidParameter));
}

}  // namespace
}  // namespace kvt::zbm::testing
