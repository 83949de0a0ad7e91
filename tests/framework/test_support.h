#pragma once
// The shared test helpers under the short names the framework's tests use.

#include "nv_test_capture_log.h"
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
