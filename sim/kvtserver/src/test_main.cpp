/*
 * Enters the private namespaces before GoogleTest starts, then runs the tests.
 */
#include <gtest/gtest.h>

#include "kvtserver/kvtserver.h"

int main(int argc, char** argv) {
  kvt::kvtserver::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
