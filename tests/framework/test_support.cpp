/*
 * Gives tests temporary directories, whole-file reads and writes, child processes with captured
 * output, and a log that records the calls made on it. Both process runners follow one path:
 * create two memory files, fork, point the child's stdout and stderr at them, then let
 * wait_child() reap the child and read the files back. The log's methods share one mutex, so calls
 * may arrive from several threads.
 */
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

temp_dir_t::temp_dir_t()
{
    // A writable array, because mkdtemp() replaces the X characters in place.
    char pattern[] = "/tmp/nv-framework-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

temp_dir_t::~temp_dir_t()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

namespace {

std::string read_all(int fd)
{
    // Parent and child share one file offset, which the child's writes have moved to the end;
    // without the rewind nothing would be read.
    std::string data;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            data.append(chunk, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return data;
    }
}

// Memory files rather than pipes: a child that writes much never blocks on
// a parent that only reads after it ended.
int capture_file(const char* name)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    return fd;
}

child_result_t wait_child(pid_t pid, int out, int err)
{
    child_result_t result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only one of status and signal is set, depending on how the child ended.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = read_all(out);
    result.err = read_all(err);
    ::close(out);
    ::close(err);
    return result;
}

} // namespace

child_result_t run_child(const std::function<int()>& body, child_exit_t how)
{
    const int out = capture_file("child-stdout");
    const int err = capture_file("child-stderr");
    // Output still buffered here would be copied by fork() and written a second time by the child.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Stays 250 if body throws, so a test can tell that from an ordinary result.
        int status = 250;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception in child: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "exception in child\n");
        }
        std::cout.flush();
        std::fflush(nullptr);
        // exit() runs atexit handlers and static destructors in the child; _exit() skips them.
        if (how == child_exit_t::normal)
            std::exit(status);
        ::_exit(status);
    }
    return wait_child(pid, out, err);
}

child_result_t run_program(const std::string& exe, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& cwd)
{
    const int out = capture_file("program-stdout");
    const int err = capture_file("program-stderr");
    // The pointers refer to the caller's strings and are gathered before fork(), leaving the child
    // only system calls to make.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : env)
        vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Status 251 means the directory change failed, 252 that execve() returned, which it does
        // only on failure.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(251);
        ::execve(exe.c_str(), args.data(), vars.data());
        ::_exit(252);
    }
    return wait_child(pid, out, err);
}

// "a\n\nb\n" gives "a", "" and "b": inner empty lines stay, and a final newline adds no extra
// entry.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void capture_log_t::open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("open");
}

// Level 3 with text "x" is recorded as "write 3 x".
void capture_log_t::write(int level, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("write " + std::to_string(level) + " " + text);
}

void capture_log_t::write_ext(const std::string& tag, int number, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("ext " + tag + " " + std::to_string(number) + " " + text);
}

void capture_log_t::out_of_memory()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("oom");
}

// Returns a copy made under the lock, so the caller can inspect it while other threads go on
// logging.
std::vector<std::string> capture_log_t::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}
