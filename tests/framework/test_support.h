#pragma once
// Helpers shared by the framework's tests: those of every area's tests
// (scratch directories, files, forked children with captured output), and a
// log target that records what it gets.

#include <mutex>
#include <string>
#include <vector>

#include "cf_log.h"
#include "nv_test_files.h"
#include "nv_test_process.h"

using nv_test::child_exit_t;
using nv_test::child_result_t;
using nv_test::read_file;
using nv_test::read_file_or_empty;
using nv_test::run_child;
using nv_test::run_program;
using nv_test::scratch_dir_t;
using nv_test::split_lines;
using nv_test::write_file;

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
