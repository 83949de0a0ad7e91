// The module as a file: what it exports, what it needs, and that it loads.
#include "pam_harness.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// The dynamic symbols and needed libraries of a 64-bit ELF shared object.
struct elf_dynamic_t {
    std::set<std::string> exported; // defined, global or weak
    std::set<std::string> needed;

    // Loads the whole file and finds its tables through the section headers, so an image without
    // section headers leaves both sets empty. A file that is cut short or is not 64-bit ELF
    // throws, which fails the calling test.
    explicit elf_dynamic_t(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The size test comes first, so that the magic and class bytes are read from inside the
        // image.
        if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0 ||
            image[EI_CLASS] != ELFCLASS64)
            throw std::runtime_error(path + " is not a 64-bit ELF file");
        const auto header = at<Elf64_Ehdr>(image, 0);
        std::vector<Elf64_Shdr> sections;
        for (size_t i = 0; i < header.e_shnum; ++i)
            sections.push_back(at<Elf64_Shdr>(image, header.e_shoff + i * header.e_shentsize));

        for (const auto& section : sections) {
            if (section.sh_type == SHT_DYNSYM) {
                // For the symbol table and the dynamic section alike, sh_link is the index of the
                // string table that holds the names.
                const auto& names = sections.at(section.sh_link);
                for (size_t off = 0; off + sizeof(Elf64_Sym) <= section.sh_size; off += sizeof(Elf64_Sym)) {
                    const auto sym = at<Elf64_Sym>(image, section.sh_offset + off);
                    const unsigned bind = ELF64_ST_BIND(sym.st_info);
                    // An undefined entry is an import and a local one is invisible to other
                    // objects; neither counts as exported.
                    if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
                        exported.insert(string_at(image, names, sym.st_name));
                }
            } else if (section.sh_type == SHT_DYNAMIC) {
                const auto& names = sections.at(section.sh_link);
                for (size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
                    const auto entry = at<Elf64_Dyn>(image, section.sh_offset + off);
                    if (entry.d_tag == DT_NEEDED)
                        needed.insert(string_at(image, names, entry.d_un.d_val));
                }
            }
        }
    }

private:
    // Copies the structure out with memcpy, because nothing aligns an offset inside the image for
    // T.
    template <typename T> static T at(const std::string& image, size_t offset)
    {
        if (offset + sizeof(T) > image.size())
            throw std::runtime_error("ELF structure beyond the end of the file");
        T value;
        std::memcpy(&value, image.data() + offset, sizeof(T));
        return value;
    }

    static std::string string_at(const std::string& image, const Elf64_Shdr& table, size_t offset)
    {
        if (offset >= table.sh_size)
            throw std::runtime_error("ELF string beyond its table");
        return std::string(image.c_str() + table.sh_offset + offset);
    }
};

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(pam_module_file, exports_only_the_session_hooks)
{
    const elf_dynamic_t module(pamtest::harness_t::module_path());
    EXPECT_EQ(module.exported, (std::set<std::string>{"pam_sm_open_session", "pam_sm_close_session"}));
}

TEST(pam_module_file, needs_only_libpam_and_the_c_library)
{
    std::set<std::string> allowed = {"libpam.so.0", "libc.so.6"};
    // A sanitizer build adds its runtimes, and nothing else.
    for (const auto& runtime : pamtest::sanitizer_runtimes())
        allowed.insert(base_name(runtime));
    const elf_dynamic_t module(pamtest::harness_t::module_path());
    EXPECT_TRUE(module.needed.count("libpam.so.0"));
    // Apart from libpam, a listed library may go unused; one outside the list fails by name.
    for (const auto& library : module.needed)
        EXPECT_TRUE(allowed.count(library)) << "needs " << library;
}

TEST(pam_module_file, loads_with_every_symbol_resolved_and_hides_its_helpers)
{
    // RTLD_NOW binds every symbol during dlopen, so an unresolved one shows up here and not at the
    // first call that needs it.
    void* module = dlopen(pamtest::harness_t::module_path(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_NE(dlsym(module, "pam_sm_open_session"), nullptr);
    EXPECT_NE(dlsym(module, "pam_sm_close_session"), nullptr);
    // dlsym on a handle also searches the module's dependencies, so a null result means that
    // neither the module nor a library it pulls in exports the name.
    for (const char* helper :
         {"parse_module_options", "read_response", "put_session_env", "pam_sm_authenticate", "pam_sm_setcred"})
        EXPECT_EQ(dlsym(module, helper), nullptr) << helper;
    dlclose(module);
}

} // namespace
