// The switches of the pipeline warm-up, read from the environment at each
// presenter construction: on demand only with both the on-demand and the
// binaries switch, and not when a binary is both isolated and capture-only.

#include <gtest/gtest.h>

#include "host/scoped_env.h"
#include "video_core/renderer_vulkan/presenter/vk_pipeline_warm_up.h"

namespace {

TEST(WarmUpSwitches, OnDemandFollowsTheEnvironmentAtEachRead) {
    struct Row {
        const char* on_demand;
        const char* binaries;
        const char* isolated;
        const char* capture_only;
        bool on_demand_wanted;
    };
    const Row rows[] = {
        {"1", "1", nullptr, nullptr, true},
        {"t", "yes", "1", nullptr, true},
        {"1", "1", nullptr, "y", true},
        {"1", "1", "true", "1", false},
        {"0", "1", nullptr, nullptr, false},
        {"1", nullptr, nullptr, nullptr, false},
        {nullptr, "1", nullptr, nullptr, false},
    };
    for (const Row& row : rows) {
        const ::Test::ScopedEnv on_demand{"QUARN_ON_DEMAND_PIPELINES", row.on_demand};
        const ::Test::ScopedEnv binaries{"QUARN_PIPELINE_BINARIES", row.binaries};
        const ::Test::ScopedEnv isolated{"QUARN_PIPELINE_BINARY_ISOLATED", row.isolated};
        const ::Test::ScopedEnv capture_only{"QUARN_PIPELINE_CAPTURE_ONLY", row.capture_only};
        const auto switches = Vulkan::WarmUpSwitches::FromEnvironment(true, true);
        SCOPED_TRACE(testing::Message() << (row.on_demand ? row.on_demand : "-") << " "
                                        << (row.binaries ? row.binaries : "-") << " "
                                        << (row.isolated ? row.isolated : "-") << " "
                                        << (row.capture_only ? row.capture_only : "-"));
        EXPECT_EQ(Vulkan::WantsOnDemand(switches), row.on_demand_wanted);
        // A device without a pipeline-binary key, or the cache off, never builds on demand.
        EXPECT_FALSE(Vulkan::WantsOnDemand(Vulkan::WarmUpSwitches::FromEnvironment(true, false)));
        EXPECT_FALSE(Vulkan::WantsOnDemand(Vulkan::WarmUpSwitches::FromEnvironment(false, true)));
    }
}

} // namespace
