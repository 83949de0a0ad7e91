#pragma once
// The first and last things a process does: the terminate handler, the
// route of protobuf's own diagnostics into the log, the exit line, and the
// command line of a process started by hand.

#include <string>

#include <google/protobuf/stubs/logging.h>

void cf_install_terminate_handler();
[[noreturn]] void cf_terminate_handler();
void cf_install_protobuf_log_handler();
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* file, int line, const std::string& message);

// Logs "Exit with status N (text)" and exits normally with `status`.
[[noreturn]] void cf_exit(int status);

// What a command line of a process started by hand asks for; the first of
// these that it sets wins.
enum class cf_standalone_action_t { help, version, dump_app_info, refuse };

// Parses the command line; one that does not parse throws the parser's
// exception.
cf_standalone_action_t cf_parse_standalone_command_line(int argc, char** argv);

// Answers --help, --version and --dump-app-info, or refuses to run; always
// ends the process. A command line that does not parse throws the parser's
// exception.
[[noreturn]] void cf_standalone_command_line(const char* program, const char* version, int argc, char** argv);
