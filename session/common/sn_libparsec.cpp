/*
 * Loads the library at run time, fills one function pointer per symbol and only then opens it, so
 * a constructed object has every pointer set. The destructor undoes the open and the load in
 * reverse order. label_text formats a label through the loaded functions.
 */
#include "sn_libparsec.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <dlfcn.h>

#include "cf_error.h"

namespace {

constexpr const char* library_name = "libparsec-mac.so.2";

// dlerror() may return null; take its text before anything clears it.
std::string loader_error(const char* prefix)
{
    const char* text = ::dlerror();
    return std::string(prefix) + (text ? text : "unknown error");
}

} // namespace

sn_libparsec_t::sn_libparsec_t()
{
    handle = ::dlopen(library_name, RTLD_LAZY);
    if (!handle)
        throw std::runtime_error(loader_error("dlopen: "));

    struct binding_t {
        const char* name;
        void* target;
    };
    const binding_t bindings[] = {
        {"parsec_open", &parsec_open},     {"parsec_close", &parsec_close},
        {"parsec_capset", &parsec_capset}, {"pdp_get_path", &pdp_get_path},
        {"pdp_get_pid", &pdp_get_pid},     {"pdp_set_fd", &pdp_set_fd},
        {"pdp_set_path", &pdp_set_path},   {"pdp_set_pid", &pdp_set_pid},
        {"pdpl_cat", &pdpl_cat},           {"pdpl_ilev", &pdpl_ilev},
        {"pdpl_lev", &pdpl_lev},           {"pdpl_type", &pdpl_type},
        {"pdpl_set_type", &pdpl_set_type}, {"pdpl_permission", &pdpl_permission},
        {"pdpl_put", &pdpl_put},
    };
    // Clearing dlerror before each lookup makes a message read after a failure belong to this
    // symbol.
    for (const auto& binding : bindings) {
        ::dlerror();
        void* symbol = ::dlsym(handle, binding.name);
        if (!symbol) {
            // The text is copied before dlclose, which may replace the loader's message. The
            // handle is closed here because no destructor runs for a constructor that throws.
            const std::string text = loader_error("dlsym: ");
            ::dlclose(handle);
            throw std::runtime_error(text);
        }
        // Function pointers come back from dlsym as data pointers.
        std::memcpy(binding.target, &symbol, sizeof symbol);
    }

    if (parsec_open() < 0) {
        // Saved first, since dlclose may change errno.
        const int err = errno;
        ::dlclose(handle);
        cf_throw_errno("parsec_open", err);
    }
}

sn_libparsec_t::~sn_libparsec_t()
{
    parsec_close();
    ::dlclose(handle);
}

std::string label_text(const sn_libparsec_t& parsec, const PDP_LABEL_T* label)
{
    std::ostringstream text;
    // std::hex stays in force on the stream, so it covers the type as well as the categories.
    text << parsec.pdpl_lev(label) << ':' << parsec.pdpl_ilev(label) << ":0x" << std::hex << parsec.pdpl_cat(label)
         << ":0x" << parsec.pdpl_type(label);
    return text.str();
}
