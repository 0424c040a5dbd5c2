// The access rule itself, over made-up accounts: no root and no second
// account needed (the pipe tests cover the rule on real connections where
// the machine allows it).
#include <gtest/gtest.h>

#include "platform/pipe.h"

namespace kvt::pipe {
namespace {

constexpr uid_t kServer = 998;
constexpr gid_t kAdmin = 999;

// Each row is one peer as uid, gid and supplementary groups, judged with kServer as the server's
// account. The refused rows hold the edges: gid 0 under uid 1000 does not count as root, and a
// peer with 999 as both its primary and a supplementary group fails once admin is nullopt.
TEST(PeerPolicyTest, AdmitsRootTheServersAccountAndAdminGroupMembersOnly) {
  struct Case {
    const char* who;
    PeerCredentials peer;
    std::optional<gid_t> admin;
    bool admitted;
  } cases[] = {
      {"root", {0, 0, {}}, kAdmin, true},
      {"root without an admin group", {0, 5, {}}, std::nullopt, true},
      {"the server's own account", {kServer, 100, {}}, kAdmin, true},
      {"its own account without an admin group", {kServer, 100, {}}, std::nullopt, true},
      {"admin group as primary group", {1000, kAdmin, {}}, kAdmin, true},
      {"admin group among supplementary ones", {1000, 100, {27, kAdmin, 4}}, kAdmin, true},
      {"another account", {1000, 100, {27, 4}}, kAdmin, false},
      {"root's group is not root", {1000, 0, {0}}, kAdmin, false},
      {"without an admin group no group admits", {1000, kAdmin, {kAdmin}}, std::nullopt, false},
      {"nobody", {65534, 65534, {}}, kAdmin, false},
  };
  // EXPECT_EQ lets the loop go on after a failing row, and the streamed text tells which row it
  // was.
  for (const Case& c : cases) EXPECT_EQ(PeerAdmitted(c.peer, kServer, c.admin), c.admitted) << c.who;
}

TEST(PeerPolicyTest, ASoleAccountPipeAdmitsRootAndThatAccountOnly) {
  constexpr uid_t kGateway = 1200;
  EXPECT_TRUE(SoleAccountAdmitted({0, 0, {}}, kGateway));
  EXPECT_TRUE(SoleAccountAdmitted({kGateway, 100, {}}, kGateway));
  // Under PeerAdmitted this peer and the next would both pass, so these two lines are what tells
  // the two rules apart.
  EXPECT_FALSE(SoleAccountAdmitted({kServer, 100, {}}, kGateway)) << "not even the server's own account";
  EXPECT_FALSE(SoleAccountAdmitted({1000, kAdmin, {kAdmin}}, kGateway)) << "nor the admin group";
}

}  // namespace
}  // namespace kvt::pipe
