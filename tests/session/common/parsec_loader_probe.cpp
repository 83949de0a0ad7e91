// Loads the PARSEC library as the daemon does and reports on stdout, one
// line each: "loaded" or "error <text>"; with a pid argument and the library
// loaded, "label <text>" of that process; after the library object is gone,
// "resident yes|no", whether the library is still mapped. The loader's tests
// run it with the library on its search path, off it, or lacking a symbol:
// the search path is fixed when a process starts.
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

#include "cf_error.h"
#include "sn_libparsec.h"

int main(int argc, char** argv)
{
    try {
        sn_libparsec_t parsec;
        std::cout << "loaded" << std::endl;
        if (argc > 1) {
            const sn_label_ptr_t label(parsec.pdp_get_pid(static_cast<pid_t>(std::atol(argv[1]))), parsec.pdpl_put);
            std::cout << "label " << (label ? label_text(parsec, label.get()) : "null") << std::endl;
        }
    } catch (const std::runtime_error& e) {
        std::cout << "error " << cf_exception_text(e) << std::endl;
    }
    void* still = ::dlopen("libparsec-mac.so.2", RTLD_LAZY | RTLD_NOLOAD);
    std::cout << "resident " << (still ? "yes" : "no") << std::endl;
    return 0;
}
