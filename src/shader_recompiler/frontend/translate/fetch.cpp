#include <array>
#include <bitset>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/io_file.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/specialization.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::DataFormat;

// The descriptor's destination selects in the order the loaded components
// come out for formats whose memory order differs from the select order.
std::array<u32, 4> FetchSelectors(const AmdGpu::Buffer& sharp, DataFormat data_format) {
    const std::array<u32, 4> xyzw{
        static_cast<u32>(sharp.dst_sel_x), static_cast<u32>(sharp.dst_sel_y),
        static_cast<u32>(sharp.dst_sel_z), static_cast<u32>(sharp.dst_sel_w)};
    constexpr u32 kSelectX = 4;
    constexpr u32 kSelectW = 7;
    switch (data_format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32: {
        std::array<u32, 4> selectors = xyzw;
        for (u32& selector : selectors) {
            if (selector == kSelectW) {
                selector = kSelectX;
            }
        }
        return selectors;
    }
    case DataFormat::Format11_11_10:
        return {xyzw[2], xyzw[1], xyzw[0], xyzw[3]};
    case DataFormat::Format10_10_10_2:
        return {xyzw[3], xyzw[2], xyzw[1], xyzw[0]};
    default:
        return xyzw;
    }
}

void DumpFetchShader(const Info& info, u32 code_bytes) {
    const std::filesystem::path folder = IR::ShaderDumpFolder();
    if (folder.empty()) {
        return;
    }
    // The parse before read the code this far.
    const std::span<const u32> code =
        GetFetchShaderCode(info, info.fetch_shader_reg).first(code_bytes / sizeof(u32));
    const Common::FS::IOFile file{folder / fmt::format("vs_{:#018x}.fetch.bin", info.program_hash),
                                  Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::BinaryFile};
    if (file.IsOpen()) {
        file.WriteSpan(code);
    }
}

} // namespace

void Translator::EmitFetch(const GcnInst& inst) {
    info.calls_fetch_shader = 1;
    info.fetch_shader_reg = inst.sources[0].raw;
    fetch_shader = ParseFetchShader(info);
    ASSERT(fetch_shader.has_value());
    DumpFetchShader(info, fetch_shader->code_bytes);

    // The loads write whole four-component vectors, as the host input does.
    // A register past an attribute's own components is left alone when
    // another attribute loads into it or it does not exist, so that the
    // padding never overwrites data the fetch shader produced.
    std::bitset<IR::NumVectorRegs> loaded;
    for (const VertexAttribute& attribute : fetch_shader->attributes) {
        for (u32 i = 0; i < attribute.component_count; ++i) {
            if (attribute.first_vgpr + i < IR::NumVectorRegs) {
                loaded.set(attribute.first_vgpr + i);
            }
        }
    }
    for (const VertexAttribute& attribute : fetch_shader->attributes) {
        const IR::Attribute input = IR::Attribute::Param0 + attribute.input_index;
        std::array<IR::F32, 4> components;
        for (u32 comp = 0; comp < 4; ++comp) {
            components[comp] = ir->GetAttribute(input, comp);
        }
        const IR::Value read =
            ir->CompositeConstruct(components[0], components[1], components[2], components[3]);
        const AmdGpu::Buffer sharp = attribute.GetSharp(info);
        const auto data_format = static_cast<DataFormat>(sharp.data_format);
        // The vertex formats the host cannot read as the guest does arrive
        // as raw bits; the conversion gives them back the guest's meaning.
        // The program's key carries the same conversion for each attribute.
        const AmdGpu::NumberConversion conversion =
            AdjustBufferNumberFormat(static_cast<u32>(sharp.data_format),
                                     static_cast<u32>(sharp.num_format))
                .conversion;
        const IR::Value converted = IR::ApplyReadNumberConversionVec4(*ir, read, conversion);
        const std::array<u32, 4> selectors = FetchSelectors(sharp, data_format);
        const IR::Value constants = ir->CompositeConstruct(ir->Imm32(0.0f), ir->Imm32(1.0f),
                                                           ir->Imm32(0.0f), ir->Imm32(0.0f));
        const IR::Value swizzled = ir->CompositeShuffle(constants, converted, selectors[0],
                                                        selectors[1], selectors[2], selectors[3]);
        for (u32 i = 0; i < 4; ++i) {
            const u32 reg = attribute.first_vgpr + i;
            if (i >= attribute.component_count && (reg >= IR::NumVectorRegs || loaded[reg])) {
                continue;
            }
            ir->SetVectorReg(static_cast<IR::VectorReg>(reg),
                             IR::F32{ir->CompositeExtract(swizzled, i)});
        }
    }
}

} // namespace Shader::Gcn
