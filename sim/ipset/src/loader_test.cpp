// The set's firmware loader: what it asks for, when, and its scripted
// misbehaviour, directly and through the control socket's command.

#include <gtest/gtest.h>

#include "sim/ipset_commands.h"
#include "sim/ipset_loader.h"

namespace kvt::sim {
namespace {

// Drives SetLoader by hand through whole transfers with tiny blocks, comparing the messages in
// each returned Step, then reaches the same script flags through IpSetCommands. Block builds a
// transfer message of one type byte and n equal data bytes, so the fill value shows in the image
// which block the data came from.
Bytes Block(std::size_t n, std::uint8_t fill) {
  Bytes b(1 + n, fill);
  b[0] = 0x02;
  return b;
}

TEST(SetLoader, AsksForBurstsKeepsTheImageAndEndsAtAShortBlock) {
  SetLoader loader;
  EXPECT_TRUE(loader.OnTransfer({0x00}, 4, 2).send.empty()) << "nothing before the start message";
  EXPECT_EQ(loader.OnStart().send, std::vector<Bytes>{{0x80}});
  EXPECT_EQ(loader.OnTransfer({0x00}, 4, 2).send, (std::vector<Bytes>{{0x81, 0x00, 0x04, 0x02}}));
  // The first full block of a burst of two gets no answer; the second completes the burst and
  // draws the next request.
  EXPECT_TRUE(loader.OnTransfer(Block(4, 1), 4, 2).send.empty());
  EXPECT_EQ(loader.OnTransfer(Block(4, 2), 4, 2).send, std::vector<Bytes>{{0x82}});
  // One byte is less than the block size of 4, so this block ends the transfer.
  const SetLoader::Step last = loader.OnTransfer(Block(1, 3), 4, 2);
  EXPECT_TRUE(last.send.empty());
  EXPECT_FALSE(last.reboot) << "not scripted";
  EXPECT_TRUE(loader.complete());
  EXPECT_EQ(loader.image(), (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 3}));
  EXPECT_TRUE(loader.OnTransfer(Block(4, 4), 4, 2).send.empty()) << "nothing after the end";
  // A burst of 0 asks again after every block.
  loader.OnStart();
  EXPECT_EQ(loader.OnTransfer(Block(4, 1), 4, 0).send, std::vector<Bytes>{{0x82}});
}

TEST(SetLoader, SilentAfterItsAnnouncementAndRebootingWithTheImagesVersion) {
  SetLoader loader;
  loader.script.silent_after_start = true;
  EXPECT_EQ(loader.OnStart().send, std::vector<Bytes>{{0x80}});
  EXPECT_TRUE(loader.OnTransfer({0x00}, 1024, 8).send.empty());

  loader.script = {};
  loader.script.reboot_with_new_version = true;
  // The new start clears what the silent run left behind.
  loader.OnStart();
  const std::string image = "xxFW Version Len070604B20yy";
  // The fill value doubles as the block type in byte 0. The image's 27 bytes are well below 1024,
  // so this single block completes the transfer.
  Bytes block(1 + image.size(), 0x02);
  std::copy(image.begin(), image.end(), block.begin() + 1);
  const SetLoader::Step step = loader.OnTransfer(block, 1024, 8);
  EXPECT_TRUE(step.reboot);
  EXPECT_EQ(step.version, "0604B20");
  // Dropping four bytes removes the trailing yy and two characters of the version, leaving five
  // where seven are needed.
  EXPECT_EQ(ImageVersion(Bytes(image.begin(), image.end() - 4)), "") << "a cut version is none";
}

TEST(SetLoader, TheControlCommandSwitchesAScriptAndRefusesOtherWords) {
  IpSetFarm farm;
  IpSetOptions defaults;
  defaults.play = false;
  IpSetCommands commands(farm, defaults);
  ASSERT_EQ(commands.Run("add a").code, 0);
  EXPECT_EQ(commands.Run("loader a withhold-acks=1 reboot=1").code, 0);
  const LoaderScript script = farm.Find("a")->loader_script();
  EXPECT_TRUE(script.withhold_acks);
  EXPECT_FALSE(script.silent_after_start);
  EXPECT_TRUE(script.reboot_with_new_version);
  // A known word with a value other than 0 or 1 fails just as an unknown word does, and the flag
  // stays as it was.
  EXPECT_NE(commands.Run("loader a silent=2").code, 0);
  EXPECT_NE(commands.Run("loader a loud=1").code, 0);
  EXPECT_FALSE(farm.Find("a")->loader_script().silent_after_start);
}

}  // namespace
}  // namespace kvt::sim
