#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/frontend/gcn_code.h"

namespace TranslateTest {

// An assembled program with each instruction findable by its listing text.
struct AssembledProgram {
    std::vector<Shader::Gcn::GcnInst> insts;
    std::vector<std::string> texts;

    explicit AssembledProgram(const std::string& name)
        : insts{GcnTestData::DecodeGcnProgram(GcnTestData::LoadGcnCode(name))} {
        for (const std::string& line : GcnTestData::LoadGcnListing(name)) {
            std::string text = line.substr(0, line.find(';'));
            const auto first = text.find_first_not_of(" \t");
            const auto last = text.find_last_not_of(" \t");
            texts.push_back(first == std::string::npos ? "" : text.substr(first, last - first + 1));
        }
    }

    const Shader::Gcn::GcnInst& Find(const std::string& text) const {
        const auto it = std::find(texts.begin(), texts.end(), text);
        if (it == texts.end() || static_cast<size_t>(it - texts.begin()) >= insts.size()) {
            throw std::runtime_error("no instruction " + text);
        }
        return insts[it - texts.begin()];
    }
};

// One translation: its own pools, shader description and translator.
struct Translation {
    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
    Shader::IR::Block* block = pools.NewBlock();

    Shader::Gcn::Translator MakeTranslator() {
        return Shader::Gcn::Translator{info, runtime_info, profile};
    }

    void Translate(std::span<const Shader::Gcn::GcnInst> insts,
                   Shader::IR::Condition cond = Shader::IR::Condition::True) {
        Shader::Gcn::Translator translator = MakeTranslator();
        translator.Translate(block, 0, cond, insts);
    }
};

// The block's dump, one instruction a line, without the addresses.
std::vector<std::string> DumpLines(const Shader::IR::Block& block);

// A parameterised case's name: its index and the instruction's mnemonic, in
// the letters, digits and underscores a test name may hold.
std::string CaseName(std::string_view text, size_t index);

} // namespace TranslateTest
