#include "parsec_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cf_log.h"
#include "standin_parsec.h"

extern char** environ;

namespace {

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Log target that keeps each formatted line in memory and also copies it to stderr, so a failed
// test still shows its log. Tagged lines pass through write() at notice level, so they are kept as
// well.
class capture_log_t : public cf_log_t {
public:
    capture_log_t() : cf_log_t(nullptr, nullptr) {}
    void open() override {}
    void write(int level, const std::string& text) override
    {
        const std::string line = cf_format_line(level, text);
        const std::string out = line + "\n";
        cf_write_all(STDERR_FILENO, out.data(), out.size());
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    void write_ext(const std::string& tag, int number, const std::string& text) override
    {
        write(cf_notice, cf_format_ext_line(tag, number, text));
    }
    void out_of_memory() override { write(cf_error, "Not enough memory"); }

    std::mutex mutex;
    std::vector<std::string> lines;
};

capture_log_t& capture()
{
    // The static initializer installs the target once, on the first call; lines logged before that
    // are not captured. The threshold is lowered to debug so that tests can also assert on debug
    // lines.
    static const std::shared_ptr<capture_log_t> target = [] {
        auto made = std::make_shared<capture_log_t>();
        cf_log_threshold = cf_debug;
        cf_set_log(made);
        return made;
    }();
    return *target;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A last line without a newline still counts, and a final newline adds no empty entry:
    // "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

scratch_dir_t::scratch_dir_t()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nivra-parsec-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail_errno("mkdtemp");
    path_ = pattern;
}

scratch_dir_t::~scratch_dir_t()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_text(const std::string& path)
{
    // A file that cannot be opened reads as empty text, so a call record that does not exist yet
    // gives no calls.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> log_lines()
{
    auto& target = capture();
    std::lock_guard<std::mutex> lock(target.mutex);
    return target.lines;
}

void clear_log_lines()
{
    auto& target = capture();
    std::lock_guard<std::mutex> lock(target.mutex);
    target.lines.clear();
}

probe_result_t run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        const std::string name = item.substr(0, item.find('='));
        if (name != "LD_LIBRARY_PATH" && name.rfind("STANDIN_PARSEC_", 0) != 0)
            environment.push_back(item);
    }
    environment.insert(environment.end(), env.begin(), env.end());

    std::vector<std::string> argv_text{PARSEC_LOADER_PROBE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_text and environment, so both lists must be
    // complete by here and stay unchanged until the exec.
    std::vector<char*> argv, envp;
    for (auto& item : argv_text)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    for (auto& item : environment)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        fail_errno("pipe2");
    const pid_t pid = ::fork();
    if (pid < 0)
        fail_errno("fork");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reads to the end of the output before waiting: a probe that fills the pipe would otherwise
    // block and never exit. The end comes only because the parent has closed its own write end.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    probe_result_t result;
    result.pid = pid;
    // 127 also stands for a failed exec, and -1 for a probe ended by a signal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.lines = split_lines(text);
    return result;
}

std::vector<std::string> logged_calls(const std::string& state_dir)
{
    return split_lines(read_text(state_dir + "/" + standin_parsec_calls));
}

void parsec_fixture_t::SetUp()
{
    capture();
    clear_log_lines();
    // The loader opens the library by its file name; once the stand-in is
    // mapped, that name resolves to it by its SONAME, whatever the search
    // path this process started with. The mapping is kept for the process.
    static void* const standin = ::dlopen(PARSEC_STANDIN_DIR "/libparsec-mac.so.2", RTLD_NOW);
    ASSERT_NE(standin, nullptr) << ::dlerror();
    ASSERT_EQ(::setenv(standin_parsec_dir_env, state.path().c_str(), 1), 0);
    ASSERT_EQ(::unsetenv(standin_parsec_fail_env), 0);
    parsec = std::make_unique<sn_libparsec_t>();
    // Drops whatever building the loader may have recorded, so that a test starts from an empty
    // record.
    clear_calls();
}

void parsec_fixture_t::TearDown()
{
    parsec.reset();
    ::unsetenv(standin_parsec_fail_env);
    ::unsetenv(standin_parsec_dir_env);
}

std::string parsec_fixture_t::stored_label(pid_t pid) const
{
    return read_text(state.file("pid-" + std::to_string(pid)));
}

void parsec_fixture_t::store_label(pid_t pid, const std::string& text) const
{
    write_text(state.file("pid-" + std::to_string(pid)), text);
}

void parsec_fixture_t::fail(const std::string& spec) const
{
    if (::setenv(standin_parsec_fail_env, spec.c_str(), 1) != 0)
        fail_errno("setenv");
}

void parsec_fixture_t::clear_calls() const { ::unlink(state.file(standin_parsec_calls).c_str()); }

std::vector<std::string> parsec_fixture_t::calls(pid_t pid, const std::vector<std::string>& names) const
{
    // The trailing space keeps pid 12 from matching a line of pid 123.
    const std::string prefix = "pid=" + std::to_string(pid) + " ";
    std::vector<std::string> result;
    for (const auto& line : logged_calls(state.path())) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string call = line.substr(prefix.size());
        const std::string function = call.substr(0, call.find(' '));
        // An empty list of names selects every call of the process.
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
