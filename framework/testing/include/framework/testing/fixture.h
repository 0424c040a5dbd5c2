#pragma once
// A framework on the fake BAXTI with a recording logger, in a private root;
// the test's thread holds the framework's lock for its application calls.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/dispatcher.h"
#include "framework/framework.h"
#include "framework/testing/doubles.h"
#include "objectlayer/lock.h"
#include "objectlayer/testing/private_root.h"
#include "outside/baxti_fake.h"

namespace EPF::testing {

class FrameworkFixture : public ::testing::Test {
 public:
  FrameworkFixture() { BaxtiDispatcherBase::SetNextIdForTesting(1); }
  ~FrameworkFixture() override { epf_.reset(); }  // without the lock: BAXTI stops first

  void Start(const std::string& name = "VORX") {
    epf_ = std::make_unique<EndpointProxyFramework>(name, &server_, &lock_, nullptr, &log_);
    QOL::ScopedCriticalSectionLock hold(&lock_);
    epf_->Init();
  }

  // Application calls are made holding the lock, as the set side does.
  template <typename Fn>
  auto Locked(Fn&& fn) {
    QOL::ScopedCriticalSectionLock hold(&lock_);
    return fn();
  }

  // An endpoint media proxy registered and acknowledged as BAXTI's
  // endpoint `id`, which must be the next id the dispatcher gives.
  EndpointMediaProxyIface* ReadyEmp(std::uint16_t endpoint_id, std::uint32_t id) {
    EndpointMediaProxyIface* emp = nullptr;
    EmpIfaceForEndpointMediaController* side = nullptr;
    Locked([&] {
      epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp, &side);
      emp->Init(endpoint_id);
    });
    baxti_.callbacks().EndpointAckRegister(id);
    return emp;
  }

  QOL::WindowsCriticalSection lock_;  // outlives the registry, which may hold it
  QOL::testing::PrivateRoot root_;
  kvt::baxti::FakeLibrary baxti_;
  RecordingLogger log_{kMaskStateChanges};
  RecordingServer server_;
  RecordingOwner owner_;
  RecordingController controller_;
  std::unique_ptr<EndpointProxyFramework> epf_;
};

// A script: steps, each an action and the trace it must leave, in order.
template <typename Scene>
struct ScriptStep {
  std::function<void(Scene&)> act;
  std::vector<std::string> trace;
};

template <typename Scene>
struct Script {
  const char* what;
  std::vector<ScriptStep<Scene>> steps;
};

template <typename Scene>
void RunSteps(const Script<Scene>& script, Scene& scene) {
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const std::uint64_t mark = Mark();
    script.steps[i].act(scene);
    EXPECT_EQ(Trace(mark), script.steps[i].trace) << script.what << ", step " << i + 1;
  }
}

}  // namespace EPF::testing
