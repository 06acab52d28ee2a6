// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The shipped corvane of a portable (statically linked) build: an x86-64 ELF program with no
// program interpreter and no shared library to load, for kernels of the last ten years; a static
// PIE when the build is hardened (CORVANE_PIE).
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads the whole shipped program into memory and checks its ELF structures without running it.
// The fixture loads the image and copies out the file header before each test; the tests then walk
// the program headers, section headers, dynamic entries and notes by their file offsets.
// Structures are copied out with memcpy, so no read depends on how the bytes are aligned. Which
// checks are built depends on CORVANE_SHIPPED_PIE.
std::string read_binary(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ShippedBinary : public ::testing::Test {
  protected:
    std::string image = read_binary(CORVANE_SHIPPED);
    Elf64_Ehdr header{};

    // A fatal failure here keeps the test body from running, so each test can rely on a complete
    // header with the ELF magic. A file that cannot be opened leaves the image empty and fails the
    // size check.
    void SetUp() override {
        ASSERT_GE(image.size(), sizeof(header)) << CORVANE_SHIPPED;
        memcpy(&header, image.data(), sizeof(header));
        ASSERT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    }
    // The program headers of type `type`.
    std::vector<Elf64_Phdr> segments(Elf64_Word type) const {
        std::vector<Elf64_Phdr> out;
        for (int i = 0; i < header.e_phnum; ++i) {
            Elf64_Phdr ph;
            // The step is the entry size the file states, not sizeof(ph): with e_phoff 64 and
            // e_phentsize 56, entry 2 lies at 64 + 2 * 56 = 176.
            size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
            if (at + sizeof(ph) > image.size())
                break;
            memcpy(&ph, image.data() + at, sizeof(ph));
            if (ph.p_type == type)
                out.push_back(ph);
        }
        return out;
    }
};

TEST_F(ShippedBinary, IsAnX86_64Program) {
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(header.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(header.e_machine, EM_X86_64);
#if CORVANE_SHIPPED_PIE
    EXPECT_EQ(header.e_type, ET_DYN) << "a static PIE, loaded at a random address";
    EXPECT_EQ(segments(PT_DYNAMIC).size(), 1u) << "a static PIE relocates itself";
#else
    EXPECT_EQ(header.e_type, ET_EXEC) << "a fixed-address static program";
#endif
}

TEST_F(ShippedBinary, LoadsNoSharedLibrary) {
    EXPECT_TRUE(segments(PT_INTERP).empty()) << "a program interpreter (ld.so) is named";
    // A dynamic section, if any, names no library.
    for (const Elf64_Phdr& dyn : segments(PT_DYNAMIC)) {
        // The scan goes by the segment's size and does not stop at DT_NULL, so entries after the
        // terminator are checked too.
        for (size_t at = dyn.p_offset; at + sizeof(Elf64_Dyn) <= dyn.p_offset + dyn.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            memcpy(&entry, image.data() + at, sizeof(entry));
            EXPECT_NE(entry.d_tag, DT_NEEDED) << "a shared library is needed";
        }
    }
}

#if CORVANE_SHIPPED_PIE
TEST_F(ShippedBinary, ExportsTheCrashHandlerAndTheFailedFileBuffer) {
    // The names in the dynamic symbol table, which stripping leaves.
    std::vector<std::string> names;
    for (int i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr sh, strtab;
        size_t at = header.e_shoff + static_cast<size_t>(i) * header.e_shentsize;
        ASSERT_LE(at + sizeof(sh), image.size());
        memcpy(&sh, image.data() + at, sizeof(sh));
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        // For a SHT_DYNSYM section, sh_link is the index of the section with its names; st_name is
        // an offset into that string table.
        size_t link_at = header.e_shoff + static_cast<size_t>(sh.sh_link) * header.e_shentsize;
        ASSERT_LE(link_at + sizeof(strtab), image.size());
        memcpy(&strtab, image.data() + link_at, sizeof(strtab));
        for (size_t s = sh.sh_offset; s + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size;
             s += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, image.data() + s, sizeof(sym));
            // Skips the reserved null symbol, which has no name, and imports, which are undefined
            // here.
            if (sym.st_name != 0 && sym.st_shndx != SHN_UNDEF)
                names.emplace_back(image.c_str() + strtab.sh_offset + sym.st_name);
        }
    }
    // Symbol table order is up to the linker, so the names are sorted to match the alphabetical
    // list. The comparison is exact: an extra export fails as a missing one does.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kesta_catch_signal", "kesta_failed_file"}));
}
#endif

TEST_F(ShippedBinary, RunsOnKernelsOfTheLastTenYears) {
    // The C library's ABI note names the oldest kernel it runs on; 4.4 came out in 2016.
    bool found = false;
    for (const Elf64_Phdr& note : segments(PT_NOTE)) {
        size_t at = note.p_offset, end = note.p_offset + note.p_filesz;
        while (at + sizeof(Elf64_Nhdr) <= end) {
            Elf64_Nhdr nh;
            memcpy(&nh, image.data() + at, sizeof(nh));
            size_t name_at = at + sizeof(nh);
            // Name and descriptor are each padded to 4 bytes: a length of 5 becomes (5 + 3) & ~3 =
            // 8.
            size_t desc_at = name_at + ((nh.n_namesz + 3) & ~3u);
            // Note types have a meaning only under their owner's name, hence the name check; the
            // length 4 counts the null after "GNU".
            if (nh.n_type == NT_GNU_ABI_TAG && nh.n_namesz == 4 &&
                memcmp(image.data() + name_at, "GNU", 4) == 0 && nh.n_descsz >= 16) {
                uint32_t abi[4];
                memcpy(abi, image.data() + desc_at, sizeof(abi));
                EXPECT_EQ(abi[0], 0u) << "the OS is Linux";
                // Packs the version into one number that compares in order: 3.2.0 gives 30200 and
                // passes, 4.4.1 gives 40401 and fails.
                unsigned kernel = abi[1] * 10000 + abi[2] * 100 + abi[3];
                EXPECT_LE(kernel, 40400u) << abi[1] << "." << abi[2] << "." << abi[3];
                found = true;
            }
            at = desc_at + ((nh.n_descsz + 3) & ~3u);
        }
    }
    // Without this, a program lacking the note would pass with no version compared.
    EXPECT_TRUE(found) << "no ABI note";
}

}  // namespace
