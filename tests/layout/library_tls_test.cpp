// The shared library asks for no static TLS block. A host loads it with
// dlopen, and the C library can give a library loaded so a static block only
// from the small reserve it keeps in every thread, which a Vulkan driver or
// layer loaded later may need for its own: the runtime's thread-local
// variables are reached through TLS descriptors instead. Read from the built
// library's ELF file: its dynamic section's flags and its relocations.

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bytes of `count` records of T at `offset`, or nothing where they do
// not lie inside the file.
template <typename T>
std::vector<T> ReadRecords(const std::vector<char>& file, std::uint64_t offset,
                           std::uint64_t count) {
    if (offset > file.size() || count > (file.size() - offset) / sizeof(T)) {
        ADD_FAILURE() << "records outside the file at offset " << offset;
        return {};
    }
    std::vector<T> records(count);
    std::memcpy(records.data(), file.data() + offset, count * sizeof(T));
    return records;
}

// What the library's file says about its thread-local storage.
struct TlsUse {
    bool has_tls_segment = false;
    bool static_tls_flag = false;
    // Relocations of the initial-exec model, which need the static block.
    std::vector<std::string> initial_exec_relocations;
    unsigned descriptor_relocations = 0;
};

std::string RelocationName(std::uint32_t type) {
    switch (type) {
    case R_X86_64_TPOFF64:
        return "R_X86_64_TPOFF64";
    case R_X86_64_TPOFF32:
        return "R_X86_64_TPOFF32";
    case R_X86_64_GOTTPOFF:
        return "R_X86_64_GOTTPOFF";
    default:
        return "type " + std::to_string(type);
    }
}

TlsUse ReadTlsUse(const std::vector<char>& file) {
    TlsUse use;
    const std::vector<Elf64_Ehdr> header = ReadRecords<Elf64_Ehdr>(file, 0, 1);
    if (header.empty() || std::memcmp(header[0].e_ident, ELFMAG, SELFMAG) != 0 ||
        header[0].e_ident[EI_CLASS] != ELFCLASS64 || header[0].e_machine != EM_X86_64) {
        ADD_FAILURE() << "not a 64-bit x86 ELF file";
        return use;
    }
    for (const Elf64_Phdr& segment :
         ReadRecords<Elf64_Phdr>(file, header[0].e_phoff, header[0].e_phnum)) {
        use.has_tls_segment |= segment.p_type == PT_TLS;
    }
    for (const Elf64_Shdr& section :
         ReadRecords<Elf64_Shdr>(file, header[0].e_shoff, header[0].e_shnum)) {
        if (section.sh_type == SHT_DYNAMIC) {
            for (const Elf64_Dyn& entry : ReadRecords<Elf64_Dyn>(
                     file, section.sh_offset, section.sh_size / sizeof(Elf64_Dyn))) {
                if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_STATIC_TLS) != 0) {
                    use.static_tls_flag = true;
                }
            }
        }
        if (section.sh_type != SHT_RELA) {
            continue;
        }
        for (const Elf64_Rela& relocation : ReadRecords<Elf64_Rela>(
                 file, section.sh_offset, section.sh_size / sizeof(Elf64_Rela))) {
            const std::uint32_t type = ELF64_R_TYPE(relocation.r_info);
            if (type == R_X86_64_TPOFF64 || type == R_X86_64_TPOFF32 ||
                type == R_X86_64_GOTTPOFF) {
                use.initial_exec_relocations.push_back(RelocationName(type));
            }
            use.descriptor_relocations += type == R_X86_64_TLSDESC;
        }
    }
    return use;
}

TEST(LibraryTls, TheSharedLibraryAsksForNoStaticTlsBlock) {
    std::ifstream in{QUARN_LIBRARY_PATH, std::ios::binary | std::ios::ate};
    ASSERT_TRUE(in) << QUARN_LIBRARY_PATH;
    std::vector<char> file(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    ASSERT_TRUE(in.read(file.data(), static_cast<std::streamsize>(file.size())));
    const TlsUse use = ReadTlsUse(file);
    // The runtime has thread-local variables; what matters is how they are
    // reached.
    ASSERT_TRUE(use.has_tls_segment);
    EXPECT_FALSE(use.static_tls_flag) << "DT_FLAGS has DF_STATIC_TLS";
    EXPECT_TRUE(use.initial_exec_relocations.empty())
        << use.initial_exec_relocations.size() << " initial-exec relocations, the first "
        << use.initial_exec_relocations.front();
    EXPECT_GT(use.descriptor_relocations, 0u);
}

} // namespace
