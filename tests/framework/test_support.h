#pragma once
// Helpers shared by the framework's tests: scratch directories, forked
// children with captured output, and a log target that records what it gets.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cf_log.h"

// A fresh directory under /tmp, removed with everything in it.
class temp_dir_t {
public:
    temp_dir_t();
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

struct child_result_t {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it
    std::string out; // what it wrote on descriptor 1
    std::string err; // what it wrote on descriptor 2
};

enum class child_exit_t {
    immediate, // _exit: no exit handlers, no static destructors
    normal,    // exit: exit handlers run, the log's final flush among them
};

// Runs `body` in a forked child whose descriptors 1 and 2 are captured. The
// child ends with the status `body` returns, as `how` says; `body` may also
// end the process itself. An exception leaving `body` gives status 250.
child_result_t run_child(const std::function<int()>& body, child_exit_t how = child_exit_t::immediate);

// Runs an executable with exactly `argv` and `env`, capturing 1 and 2.
child_result_t run_program(const std::string& exe, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& cwd = {});

// The lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string& text);

// A log target that records every call made on it.
class capture_log_t : public cf_log_t {
public:
    explicit capture_log_t(cf_line_callback_t on_line = nullptr, cf_line_callback_t on_ext_line = nullptr)
        : cf_log_t(std::move(on_line), std::move(on_ext_line))
    {}
    void open() override;
    void write(int level, const std::string& text) override;
    void write_ext(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;

    // "open", "write <level> <text>", "ext <tag> <number> <text>", "oom".
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};
