/*
 * Covers how a process starts and ends. An uncaught exception reaches the terminate handler, which
 * turns it into a log line and an exit status using the helpers of cf_error. A regular end goes
 * through cf_exit, which logs the status first. Both make sure a log exists before they write. For
 * a process started by hand, the command line is parsed into one action, which is then answered on
 * standard output before the process exits.
 */
#include "cf_bootstrap.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include <unistd.h>

#include <boost/program_options.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "cf_log_targets.h"
#include "cf_proto_utils.h"

namespace po = boost::program_options;

namespace {

// Before a process has a log of its own, make sure what matters reaches
// stderr.
void ensure_log()
{
    // An installed log keeps its target and its threshold.
    if (!cf_log_installed()) {
        cf_log_threshold = cf_notice;
        cf_set_log(cf_make_console_log());
    }
}

// The parser folds the case of short names too when long names ignore case;
// short names must match exactly, so a capital one is an unknown option.
void refuse_folded_short_options(int argc, char** argv, const char* short_names)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            return;
        // Plain words, a lone "-" and long options are left for the parser to judge.
        if (arg[0] != '-' || arg[1] == '-' || arg[1] == '\0')
            continue;
        // Checks each letter of a cluster: with "hv" allowed, "-hv" passes and "-hV" throws for
        // "-V".
        for (const char* c = arg + 1; *c; ++c) {
            if (!std::strchr(short_names, *c))
                throw po::unknown_option(std::string("-") + *c);
        }
    }
}

// Shared by the parser and the help text, so an option added here shows up in both.
po::options_description visible_options()
{
    const unsigned width = po::options_description::m_default_line_length;
    po::options_description visible("Command line options", width, width / 2);
    visible.add_options()("help,h", "print help message and exit")("version,v", "print version and exit");
    return visible;
}

} // namespace

void cf_install_terminate_handler() { std::set_terminate(cf_terminate_handler); }

void cf_terminate_handler()
{
    // Building the text or logging it can throw as well; the outer handlers still end the process
    // with a status.
    try {
        ensure_log();
        // Null when terminate was called without an exception in flight, for example by destroying
        // a joinable std::thread.
        const std::exception_ptr active = std::current_exception();
        if (active) {
            try {
                std::rethrow_exception(active);
            } catch (const std::exception& e) {
                if (cf_log_threshold <= cf_error)
                    cf_log(cf_error, cf_exception_text(e));
                // _exit skips atexit handlers and static destructors, which other threads might
                // still depend on.
                _exit(cf_error_code(e));
            } catch (...) {
            }
        }
        if (cf_log_threshold <= cf_error)
            cf_log(cf_error, "Unexpected exception");
        _exit(nv::EC_UNEXPECTED_ERROR);
    } catch (const std::bad_alloc&) {
        // Reached when memory runs out during the reporting itself; an uncaught bad_alloc is a
        // std::exception and takes the inner handler.
        cf_log_out_of_memory();
        _exit(nv::EC_NO_MEMORY);
    } catch (...) {
        _exit(nv::EC_UNEXPECTED_ERROR);
    }
}

void cf_install_protobuf_log_handler() { google::protobuf::SetLogHandler(cf_protobuf_log_handler); }

void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char*, int, const std::string& message)
{
    static const char large_message[] = "Reading dangerously large protocol message.";
    // Levels other than info and warning keep this value.
    int mapped = cf_error;
    if (level == google::protobuf::LOGLEVEL_INFO)
        mapped = cf_info;
    else if (level == google::protobuf::LOGLEVEL_WARNING)
        mapped = cf_warning;
    // Links accept messages up to 64 MiB on purpose.
    if (level == google::protobuf::LOGLEVEL_WARNING && message.compare(0, sizeof large_message - 1, large_message) == 0)
        return;
    if (cf_log_threshold <= mapped)
        cf_log(mapped, message);
}

void cf_exit(int status)
{
    ensure_log();
    CF_LOG(cf_notice, "Exit with status " << status << " (" << cf_enum_to_string<nv::ErrorCode>(status) << ")");
    // Unlike _exit in the terminate handler, this runs atexit handlers and static destructors.
    std::exit(status);
}

cf_standalone_action_t cf_parse_standalone_command_line(int argc, char** argv)
{
    const unsigned width = po::options_description::m_default_line_length;
    po::options_description full("Command line options", width, width / 2);
    full.add(visible_options()).add_options()("dump-app-info", "dump exe file info");

    po::variables_map options;
    // unix_style also accepts an unambiguous start of a long name, so "--VERS" means --version.
    const int style = po::command_line_style::unix_style | po::command_line_style::long_case_insensitive;
    // No positional arguments: any is an error.
    const po::positional_options_description no_positionals;
    // Has to come before the parser, which would take "-H" for "-h". The letters must match the
    // short names in visible_options.
    refuse_folded_short_options(argc, argv, "hv");
    po::store(po::command_line_parser(argc, argv).options(full).style(style).positional(no_positionals).run(), options);
    po::notify(options);

    // The order of these tests sets the precedence: "--version --help" gives help.
    if (options.count("help"))
        return cf_standalone_action_t::help;
    if (options.count("version"))
        return cf_standalone_action_t::version;
    if (options.count("dump-app-info"))
        return cf_standalone_action_t::dump_app_info;
    // An empty command line ends up here.
    return cf_standalone_action_t::refuse;
}

void cf_standalone_command_line(const char* program, const char* version, int argc, char** argv)
{
    cf_log_threshold = cf_error;
    cf_set_log(cf_make_console_log());

    const cf_standalone_action_t action = cf_parse_standalone_command_line(argc, argv);
    if (action == cf_standalone_action_t::help) {
        // Prints the visible options only, so --dump-app-info works but is not listed.
        std::cout << visible_options() << std::endl;
        std::exit(0);
    }
    if (action == cf_standalone_action_t::version) {
        std::cout << program << ' ' << version << std::endl;
        std::exit(0);
    }
    if (action == cf_standalone_action_t::dump_app_info) {
        // Declared outside the try block: if collecting the details throws, the message is still
        // printed as it stands.
        nv::AppExeInfo info;
        try {
            // The running executable, not whatever argv[0] names here.
            info = cf_make_app_exe_info(version, boost::filesystem::path("/proc/self/exe"));
        } catch (const std::exception&) {
        }
        cf_print_message_json(std::cout, info) << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << program << "(1) for details." << std::endl;
    std::exit(1);
}
