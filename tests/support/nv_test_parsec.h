#pragma once
// What the PARSEC tests share: the stand-in library loaded into the test
// process with a state directory of its own per test, its call log, the log
// target that keeps what the code logs, and a runner for the loader probe.

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "nv_test_files.h"
#include "nv_test_log.h"
#include "sn_libparsec.h"

using nv_test::clear_log_lines;
using nv_test::log_lines;
using nv_test::scratch_dir_t;
using nv_test::write_file;

struct probe_result_t {
    int status = -1; // exit status, -1 when killed by a signal
    pid_t pid = 0;
    std::vector<std::string> lines; // stdout
};

// Runs the loader probe with `env` added to this process's environment, from
// which the library path and the stand-in's variables are first removed.
probe_result_t run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env);

// Each test: its own stand-in state directory, no failures asked for, and a
// loaded `parsec` over the stand-in.
class parsec_fixture_t : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The stand-in's stored label of a process, as label text ("" if none).
    std::string stored_label(pid_t pid) const;
    void store_label(pid_t pid, const std::string& text) const;
    void fail(const std::string& plan) const;
    void clear_calls() const;
    // Calls logged by `pid` whose function is one of `names` (all when
    // empty), as "<function> <arguments> -> <result>".
    std::vector<std::string> calls(pid_t pid, const std::vector<std::string>& names = {}) const;
    std::vector<std::string> own_calls(const std::vector<std::string>& names = {}) const;

    scratch_dir_t state;
    std::unique_ptr<sn_libparsec_t> parsec;
};

// Calls of all processes in a stand-in state directory, as logged.
std::vector<std::string> logged_calls(const std::string& state_dir);
