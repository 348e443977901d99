/*
 * Builds the inputs for an FSR 4 test context: a span of shader words for each pass and two word
 * blobs whose contents follow from the word index. TestAssets fills the blobs through the two word
 * functions, so a test that reads a buffer back can recompute the word it expects from its
 * position. The spans point into the included shader arrays, while the returned value owns the
 * blobs.
 */
#include "fsr4_test_device.h"

#include "fsr4_test_shaders/fsr4_model_pass10_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass11_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass12_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass1_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass2_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass3_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass4_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass5_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass6_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass7_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass8_comp.h"
#include "fsr4_test_shaders/fsr4_model_pass9_comp.h"
#include "fsr4_test_shaders/fsr4_post_comp.h"
#include "fsr4_test_shaders/fsr4_pre_comp.h"
#include "fsr4_test_shaders/fsr4_rcas_comp.h"
#include "fsr4_test_shaders/fsr4_spd_comp.h"

namespace Fsr4Test {

std::uint32_t InitializerWord(std::uint32_t index) {
    return index;
}

std::uint32_t WeightsWord(std::uint32_t index) {
    // At equal positions the two blobs differ: word 5 is 0x1005 here but 5 in the initializer.
    return 0x1000 + index;
}

Assets TestAssets() {
    using namespace Fsr4TestShaders;
    // Description copies entry n into shader slot n, so the order is the pass index. The blob
    // sizes are in bytes, hence the division by 4.
    Assets assets{
        .passes = {kFsr4PreComp,          kFsr4ModelPass1Comp,  kFsr4ModelPass2Comp,
                   kFsr4ModelPass3Comp,   kFsr4ModelPass4Comp,  kFsr4ModelPass5Comp,
                   kFsr4ModelPass6Comp,   kFsr4ModelPass7Comp,  kFsr4ModelPass8Comp,
                   kFsr4ModelPass9Comp,   kFsr4ModelPass10Comp, kFsr4ModelPass11Comp,
                   kFsr4ModelPass12Comp,  kFsr4PostComp,        kFsr4RcasComp,
                   kFsr4SpdComp},
        .initializer = std::vector<std::uint32_t>(Fsr4::kInitializerSize / 4),
        .pre_weights = std::vector<std::uint32_t>(Fsr4::kPreWeightsSize / 4),
    };
    for (std::uint32_t index = 0; index < assets.initializer.size(); ++index) {
        assets.initializer[index] = InitializerWord(index);
    }
    for (std::uint32_t index = 0; index < assets.pre_weights.size(); ++index) {
        assets.pre_weights[index] = WeightsWord(index);
    }
    return assets;
}

} // namespace Fsr4Test
