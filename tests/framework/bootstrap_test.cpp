// The terminate handler, the exit path and the route of protobuf's own
// diagnostics into the log, each in a forked child.

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_log.h"
#include "cf_log_targets.h"
#include "error.pb.h"
#include "test_support.h"

namespace {

// A target whose writes fail for want of memory; its out-of-memory note
// goes to descriptor 1, where the test can see it.
class starving_log_t : public capture_log_t {
public:
    // Each record sent to this target fails, so the terminate handler has to fall back to
    // out_of_memory() and leave with status 21 instead of the code of the thrown exception.
    void write(int, const std::string&) override { throw std::bad_alloc(); }
    void out_of_memory() override
    {
        // An array rather than a pointer, so that sizeof gives the length of the text; the minus
        // one leaves out the terminating NUL.
        static const char note[] = "target: out of memory\n";
        cf_write_all(STDOUT_FILENO, note, sizeof note - 1);
    }
};

// One run of the terminate handler. before and thrower run in the child; out, err and status are
// compared exactly with what the child leaves behind.
struct terminate_row_t {
    const char* name;
    std::function<void()> before; // log set-up and held records
    std::function<void()> thrower;
    std::string out;
    std::string err;
    int status;
};

// Stands in for an empty set-up step. Rows call before() without a check, and calling an empty
// std::function would throw bad_function_call.
void none() {}

TEST(Bootstrap, TerminateHandlerLogsTheActiveExceptionAndExitsWithItsCode)
{
    // The exit status is the result code the exception maps to: EACCES becomes 24, and exceptions
    // without a mapping give 125. A thrown value that is not a std::exception gives 125 whatever
    // it holds, so the thrown EC_PERMISSION_DENIED does not exit with 24.
    const terminate_row_t rows[] = {
        {"runtime error", none, [] { throw std::runtime_error("boost::asio::plain failure"); }, "",
         "Error: plain failure\n", 125},
        {"system error", none,
         [] { throw boost::system::system_error(EACCES, boost::system::system_category(), "open"); }, "",
         "Error: open: Permission denied [system:13]\n", 24},
        {"proto exception", none, [] { throw cf_proto_exception_t(nv::EC_FILE_EXISTS, "already there"); }, "",
         "Error: already there\n", 27},
        {"bad_alloc", none, [] { throw std::bad_alloc(); }, "", "Error: Not enough memory\n", 21},
        {"thrown result code", none, [] { throw nv::EC_PERMISSION_DENIED; }, "", "Error: Unexpected exception\n", 125},
        {"thrown int", none, [] { throw 7; }, "", "Error: Unexpected exception\n", 125},
        {"held records at Notice and above come out first",
         [] {
             // No target is installed in this row, so the three records are held until the handler
             // runs. The info record is missing from the expected output, and the other two come
             // before the handler's own line.
             cf_log(cf_info, "held info");
             cf_log(cf_notice, "held notice");
             cf_log(cf_error, "held error");
         },
         [] { throw std::runtime_error("late"); }, "", "Notice: held notice\nError: held error\nError: late\n", 125},
        {"an installed target is kept",
         [] {
             cf_set_log(cf_make_log(
                 [] {
                     // A STDERR target that also has a line callback: the same record is expected
                     // on stderr and, through the callback, on stdout. The callback gets the line
                     // without its newline, and std::endl both adds it and flushes it before the
                     // process ends.
                     nv::Log log;
                     log.set_type(nv::Log::STDERR);
                     return log;
                 }(),
                 [](const std::string& line) { std::cout << "line: " << line << std::endl; }, nullptr));
         },
         [] { throw std::logic_error("through the target"); }, "line: Error: through the target\n",
         "Error: through the target\n", 125},
        {"above Error nothing is logged",
         [] {
             cf_set_log(cf_make_console_log());
             // Error records are written with level 4, as the protobuf test below shows, so 5
             // silences them too. The exit status must still be 125.
             cf_log_threshold = 5;
         },
         [] { throw std::runtime_error("quiet"); }, "", "", 125},
        {"out of memory while logging", [] { cf_set_log(std::make_shared<starving_log_t>()); },
         [] { throw std::runtime_error("lost"); }, "target: out of memory\n", "", 21},
        {"out of memory while logging an unknown exception", [] { cf_set_log(std::make_shared<starving_log_t>()); },
         [] { throw 1; }, "target: out of memory\n", "", 21},
    };
    for (const auto& row : rows) {
        // Handler, log target and threshold belong to the whole process, and the handler ends it,
        // so each row needs a child of its own.
        const auto child = run_child([&] {
            cf_install_terminate_handler();
            row.before();
            try {
                row.thrower();
            } catch (...) {
                // Called from inside the catch block, while the exception is still the current
                // one. That is how the handler can find it, and no catch clause further up the
                // stack can take it first.
                std::terminate();
            }
            // Reached only if thrower() returns normally. No row expects 99, so such a run shows
            // up as a wrong status.
            return 99;
        });
        // The child's stderr is added to the message because a wrong status alone does not tell
        // which path the handler took.
        EXPECT_EQ(child.status, row.status) << row.name << ": " << child.err;
        EXPECT_EQ(child.err, row.err) << row.name;
        EXPECT_EQ(child.out, row.out) << row.name;
    }
}

TEST(Bootstrap, TerminateWithoutAnExceptionIsUnexpected)
{
    const auto child = run_child([] {
        cf_install_terminate_handler();
        // No exception is active here, so std::current_exception() is null in the handler. The
        // result must match that of an exception of unknown type: the same text and 125.
        std::terminate();
        return 99;
    });
    EXPECT_EQ(child.status, 125);
    EXPECT_EQ(child.err, "Error: Unexpected exception\n");
}

// Carries a code with a status of its own, 25, so the test can tell that the exception itself
// reached the handler and not just a bare terminate call, which would give 125.
[[noreturn]] void throw_not_a_directory() { throw cf_proto_exception_t(nv::EC_NOT_A_DIRECTORY, "not a directory"); }

TEST(Bootstrap, UncaughtExceptionReachesTheHandler)
{
    const auto child = run_child([] {
        cf_install_terminate_handler();
        // Escapes a function that may not throw, as it would escape main.
        []() noexcept { throw_not_a_directory(); }();
        return 99;
    });
    EXPECT_EQ(child.status, 25);
    EXPECT_EQ(child.err, "Error: not a directory\n");
}

// One call of cf_exit. status is both the argument and the exit status expected of the child.
struct exit_row_t {
    const char* name;
    std::function<void()> before;
    int status;
    std::string err;
};

TEST(Bootstrap, ExitLogsTheStatusAndRunsExitHandlers)
{
    // The text in parentheses describes the status as a result code. 14 is no such code, so the
    // number itself takes the place of a description.
    const exit_row_t rows[] = {
        {"success", none, 0, "Notice: Exit with status 0 (Success)\n"},
        {"terminated by signal", none, 107, "Notice: Exit with status 107 (Process terminated by signal)\n"},
        {"no such result code", none, 14, "Notice: Exit with status 14 (14)\n"},
        {"held records come out first",
         [] {
             cf_log(cf_info, "held info");
             cf_log(cf_warning, "held warning");
         },
         1, "Warning: held warning\nNotice: Exit with status 1 (Error on monitor channel)\n"},
        {"threshold above Notice",
         [] {
             cf_set_log(cf_make_console_log());
             // Notice lies below Warning, so the exit record is dropped and stderr stays empty;
             // the exit handlers must run all the same.
             cf_log_threshold = cf_warning;
         },
         0, ""},
        {"installed target and threshold kept",
         [] {
             cf_set_log(cf_make_console_log());
             // Neither the target nor the low threshold set here may be replaced on the way out.
             // The Notice line still appears once, on stderr.
             cf_log_threshold = cf_debug;
         },
         6, "Notice: Exit with status 6 (Link disconnected)\n"},
    };
    for (const auto& row : rows) {
        // The return type has to be written out because the body has no return statement to deduce
        // int from. Control must not come back from cf_exit, or it would run off the end of a
        // function that returns a value.
        const auto child = run_child([&]() -> int {
            // Shows that cf_exit ends the process through the normal exit path, since _exit would
            // skip this handler. It writes straight to the descriptor, so the text does not depend
            // on a stream being flushed; 18 is its length including the newline.
            std::atexit([] { cf_write_all(STDOUT_FILENO, "exit handlers ran\n", 18); });
            row.before();
            cf_exit(row.status);
        });
        EXPECT_EQ(child.status, row.status) << row.name;
        EXPECT_EQ(child.err, row.err) << row.name;
        EXPECT_EQ(child.out, "exit handlers ran\n") << row.name;
    }
}

TEST(Bootstrap, ProtobufDiagnosticsReachTheLog)
{
    const auto child = run_child([] {
        // The test keeps its own reference to the target so that it can read the recorded calls
        // after the log has used it.
        auto log = std::make_shared<capture_log_t>();
        cf_set_log(log);
        cf_install_protobuf_log_handler();
        using google::protobuf::LogLevel;
        // 43 characters with the final full stop. A warning that begins with this whole sentence
        // is dropped, as the next two calls check, once with the exact text and once with more
        // text after it.
        const std::string large = "Reading dangerously large protocol message.";
        cf_log_threshold = cf_debug;
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_INFO, "f.cc", 1, "info text");
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 2, large);
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 3, large + "  If the message turns out");
        // The first 42 characters leave out the full stop, so the text no longer matches and is
        // logged at level 3.
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 4, large.substr(0, 42));
        // The same sentence as an error is kept: the filter applies to warnings.
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_ERROR, "f.cc", 5, large);
        // Calling the handler directly leaves out the abort that the library itself performs after
        // a fatal message, so the child can go on. Fatal is recorded at level 4, like an error.
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_FATAL, "f.cc", 6, "fatal text");
        // A level outside the library's enumeration is recorded at level 4 rather than lost.
        cf_protobuf_log_handler(static_cast<LogLevel>(9), "f.cc", 7, "odd level");
        cf_log_threshold = cf_error;
        // A warning has level 3 and the threshold is now that of an error, so this text must be
        // missing from the calls.
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 8, "below the threshold");
        cf_log_threshold = cf_debug;
        // Through the library's own logging: a parse that misses a
        // required field.
        nv::Error error;
        (void)error.ParseFromString("");
        // Goes through the library's macro, so it arrives only if
        // cf_install_protobuf_log_handler() really registered the handler.
        GOOGLE_LOG(WARNING) << "through the library";
        for (const auto& call : log->calls())
            std::cout << call << "\n";
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    // The number after write is the log level: 1 for info, 3 for warnings, 4 for errors and above.
    // The list is exact, so a dropped message that slipped through would also fail the test.
    EXPECT_EQ(child.out, "open\n"
                         "write 1 info text\n"
                         "write 3 Reading dangerously large protocol message\n"
                         "write 4 Reading dangerously large protocol message.\n"
                         "write 4 fatal text\n"
                         "write 4 odd level\n"
                         "write 4 Can't parse message of type \"nv.Error\" because it is missing required fields: "
                         "code\n"
                         "write 3 through the library\n");
}

} // namespace
