#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/platform.h"
#include "guest_memory.h"
#include "liverpool_test_support.h"
#include "video_core/amdgpu/liverpool.h"

// The graphics driver in front of a fresh command processor, with the
// GPU-idle interrupt bound to the submission lock as the driver's start-up
// binds it.
namespace GnmDriverTest {

using namespace Libraries::GnmDriver;

class GnmDriverFixture : public testing::Test {
protected:
    void SetUp() override {
        static const bool mapped = Host::MapGuestMemory();
        ASSERT_TRUE(mapped);
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        Irq().Register(Platform::InterruptId::GpuIdle, ResetSubmissionLock, this);
    }
    void TearDown() override {
        liverpool.reset();
        Irq().Unregister(Platform::InterruptId::GpuIdle, this);
    }
    static Platform::IrqController& Irq() {
        return *Common::Singleton<Platform::IrqController>::Instance();
    }
    void WaitIdle() {
        ASSERT_TRUE(LiverpoolTest::WaitFor([] { return liverpool->IsGpuIdle(); }));
    }
};

} // namespace GnmDriverTest
