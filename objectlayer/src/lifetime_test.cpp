/*
 * Exercises the process-wide cleanup list and the Singleton that is cleaned up through it. Objects
 * are registered by pointer, CleanupAll takes them out again last first, and the tests look at
 * what DestroyInstance left behind. As the tests share one manager and register objects on the
 * stack, each has to end with an emptied list, or a later CleanupAll would call into a dead
 * object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objectlayer/exception.h"
#include "objectlayer/lifetime.h"

namespace {

using QOL::ObjectLifetimeManager;

struct Recorder : QOL::Cleanup {
  Recorder(std::vector<int>* order, int id) : order_(order), id_(id) {}
  void DestroyInstance() override { order_->push_back(id_); }
  std::vector<int>* order_;
  int id_;
};

TEST(ObjectLifetimeManager, CleanupAllDestroysTheLastRegisteredFirst) {
  std::vector<int> order;
  Recorder a(&order, 1), b(&order, 2), c(&order, 3);
  auto& manager = ObjectLifetimeManager::Instance();
  manager.Register(&a);
  manager.Register(&b);
  manager.Register(&c);
  manager.CleanupAll();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  manager.CleanupAll();  // emptied: nothing twice
  EXPECT_EQ(order.size(), 3u);
}

TEST(ObjectLifetimeManager, RegisteringDuringCleanupAllIsAnAssertion) {
  // Registers itself while CleanupAll is destroying it. The exception is caught here because it
  // would otherwise leave CleanupAll before the list is empty.
  struct Registrar : QOL::Cleanup {
    void DestroyInstance() override {
      try {
        ObjectLifetimeManager::Instance().Register(this);
      } catch (const QOL::Assertion& assertion) {
        text = assertion.what();
      }
    }
    std::string text;
  } registrar;
  auto& manager = ObjectLifetimeManager::Instance();
  manager.Register(&registrar);
  manager.CleanupAll();
  EXPECT_EQ(registrar.text, "assertion failure ( !m_inCleanup ) at line 82 in file \"ObjectLifetimeManager\"");
  // Afterwards registration works again.
  registrar.text.clear();
  // This call is accepted, and the text is filled again by the nested call that the second cleanup
  // refuses.
  manager.Register(&registrar);
  manager.CleanupAll();
  EXPECT_NE(registrar.text, "");
}

struct Counted {
  static inline int made = 0;
  static inline int gone = 0;
  Counted() { ++made; }
  ~Counted() { ++gone; }
};

TEST(Singleton, OneInstanceUntilTheManagerCleansUp) {
  Counted& first = QOL::Singleton<Counted>::Instance();
  EXPECT_EQ(&first, &QOL::Singleton<Counted>::Instance());
  EXPECT_EQ(Counted::made, 1);
  ObjectLifetimeManager::Instance().CleanupAll();
  EXPECT_EQ(Counted::gone, 1);
  // The counters are static and outlive the instance, so made going to 2 shows that a new object
  // was built.
  QOL::Singleton<Counted>::Instance();
  EXPECT_EQ(Counted::made, 2);
  ObjectLifetimeManager::Instance().CleanupAll();
  EXPECT_EQ(Counted::gone, 2);
}

}  // namespace
