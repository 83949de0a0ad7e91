// The command line of a process started by hand. Any list of arguments
// either asks for one action or is refused with the parser's own error,
// which the entry reports with result code 125; nothing else may escape.
//
// Input: the arguments after the program name, separated by NUL bytes.

#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args{"nivra-session"};
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(text.substr(start, end - start));
    if (start < text.size())
        args.push_back(text.substr(start));

    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    try {
        const cf_standalone_action_t action =
            cf_parse_standalone_command_line(static_cast<int>(args.size()), argv.data());
        FUZZ_CHECK(action == cf_standalone_action_t::help || action == cf_standalone_action_t::version ||
                   action == cf_standalone_action_t::dump_app_info || action == cf_standalone_action_t::refuse);
    } catch (const boost::program_options::error& e) {
        FUZZ_CHECK(cf_error_code(e) == nv::EC_UNEXPECTED_ERROR);
    }
    return 0;
}
