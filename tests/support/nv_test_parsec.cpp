#include "nv_test_parsec.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include <dlfcn.h>
#include <unistd.h>

#include "nv_test_process.h"
#include "standin_parsec.h"

extern char** environ;

namespace {

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

probe_result_t run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        const std::string name = item.substr(0, item.find('='));
        // `rfind` with position 0 can match only at the start, so this is a prefix test. A running
        // fixture's own settings thus stay out of the probe, and `env` alone decides them.
        if (name != "LD_LIBRARY_PATH" && name.rfind("STANDIN_PARSEC_", 0) != 0)
            environment.push_back(item);
    }
    environment.insert(environment.end(), env.begin(), env.end());

    std::vector<std::string> argv{PARSEC_LOADER_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    const nv_test::child_result_t child = nv_test::run_program(argv[0], argv, environment);
    // What the probe or a sanitizer reports there shows with the test.
    std::cerr << child.err;

    probe_result_t result;
    result.pid = child.pid;
    result.status = child.status;
    result.lines = nv_test::split_lines(child.out);
    return result;
}

std::vector<std::string> logged_calls(const std::string& state_dir)
{
    return nv_test::split_lines(nv_test::read_file_or_empty(state_dir + "/" + standin_parsec_calls));
}

void parsec_fixture_t::SetUp()
{
    clear_log_lines();
    // The loader opens the library by its file name; once the stand-in is
    // mapped, that name resolves to it by its SONAME, whatever the search
    // path this process started with. The mapping is kept for the process.
    static void* const standin = ::dlopen(PARSEC_STANDIN_DIR "/libparsec-mac.so.2", RTLD_NOW);
    ASSERT_NE(standin, nullptr) << ::dlerror();
    ASSERT_EQ(::setenv(standin_parsec_dir_env, state.path().c_str(), 1), 0);
    ASSERT_EQ(::unsetenv(standin_parsec_fail_env), 0);
    parsec = std::make_unique<sn_libparsec_t>();
    // Comes last, so that whatever building the loader logged is gone before the test body starts.
    clear_calls();
}

void parsec_fixture_t::TearDown()
{
    // The loader object goes first, while the variables still name this test's directory.
    parsec.reset();
    ::unsetenv(standin_parsec_fail_env);
    ::unsetenv(standin_parsec_dir_env);
}

std::string parsec_fixture_t::stored_label(pid_t pid) const
{
    return nv_test::read_file_or_empty(state.file("pid-" + std::to_string(pid)));
}

void parsec_fixture_t::store_label(pid_t pid, const std::string& text) const
{
    write_file(state.file("pid-" + std::to_string(pid)), text);
}

void parsec_fixture_t::fail(const std::string& plan) const
{
    if (::setenv(standin_parsec_fail_env, plan.c_str(), 1) != 0)
        fail_errno("setenv");
}

void parsec_fixture_t::clear_calls() const { ::unlink(state.file(standin_parsec_calls).c_str()); }

std::vector<std::string> parsec_fixture_t::calls(pid_t pid, const std::vector<std::string>& names) const
{
    // The blank at the end keeps pid 12 from matching the lines of pid 123.
    const std::string prefix = "pid=" + std::to_string(pid) + " ";
    std::vector<std::string> result;
    for (const auto& line : logged_calls(state.path())) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string call = line.substr(prefix.size());
        // A call without a blank gives npos, and the whole of it is then the name.
        const std::string function = call.substr(0, call.find(' '));
        bool wanted = names.empty();
        for (const auto& name : names)
            wanted = wanted || name == function;
        if (wanted)
            result.push_back(call);
    }
    return result;
}

std::vector<std::string> parsec_fixture_t::own_calls(const std::vector<std::string>& names) const
{
    return calls(::getpid(), names);
}
