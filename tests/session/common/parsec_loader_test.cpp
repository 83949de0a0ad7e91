// The PARSEC loader as the daemon meets it: the library on the search path,
// absent, lacking a function, or refusing to open; and the text form of a
// label. Each load happens in a fresh probe process, as the search path is
// fixed when a process starts.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "nv_test_parsec.h"
#include "sn_libparsec.h"
#include "standin_parsec.h"

namespace {

std::vector<std::string> calls_of(const std::string& state_dir, pid_t pid)
{
    const std::string prefix = "pid=" + std::to_string(pid) + " ";
    std::vector<std::string> result;
    for (const auto& line : logged_calls(state_dir)) {
        if (line.rfind(prefix, 0) == 0)
            result.push_back(line.substr(prefix.size()));
    }
    return result;
}

TEST(ParsecLoader, PresentLibraryIsOpenedUsedAndClosed)
{
    scratch_dir_t state;
    // A process whose label is known: this one, as a login process would be.
    write_file(state.file("pid-" + std::to_string(::getpid())), "3:0:0x1f:0x2");

    const auto probe =
        run_probe({std::to_string(::getpid())}, {std::string("LD_LIBRARY_PATH=") + PARSEC_STANDIN_DIR,
                                                 std::string(standin_parsec_dir_env) + "=" + state.path()});

    ASSERT_EQ(probe.status, 0);
    EXPECT_EQ(probe.lines, (std::vector<std::string>{"loaded", "label 3:0:0x1f:0x2", "resident no"}));
    const std::string label = "3:0:0x1f:0x2";
    EXPECT_EQ(calls_of(state.path(), probe.pid), (std::vector<std::string>{
                                                     "parsec_open -> 0",
                                                     "pdp_get_pid " + std::to_string(::getpid()) + " -> " + label,
                                                     "pdpl_lev " + label + " -> 3",
                                                     "pdpl_ilev " + label + " -> 0",
                                                     "pdpl_cat " + label + " -> 0x1f",
                                                     "pdpl_type " + label + " -> 0x2",
                                                     "pdpl_put " + label,
                                                     "parsec_close -> 0",
                                                 }));
}

struct load_failure_t {
    const char* name;
    const char* library_dir; // null: not on the search path
    const char* fail;        // what the stand-in is told to fail, or null
    std::string error;       // the loader's error text
    std::vector<std::string> calls;
};

void PrintTo(const load_failure_t& param, std::ostream* out) { *out << param.name; }

class ParsecLoadFailure : public ::testing::TestWithParam<load_failure_t> {};

// Every failure leaves by one runtime error with the loader's text, nothing
// stays loaded, and a library that did not open is not closed.
TEST_P(ParsecLoadFailure, ReportsTheCauseAndLeavesNothingLoaded)
{
    const auto& param = GetParam();
    scratch_dir_t state;
    std::vector<std::string> env{std::string(standin_parsec_dir_env) + "=" + state.path()};
    if (param.library_dir)
        env.push_back(std::string("LD_LIBRARY_PATH=") + param.library_dir);
    if (param.fail)
        env.push_back(std::string(standin_parsec_fail_env) + "=" + param.fail);

    const auto probe = run_probe({}, env);

    ASSERT_EQ(probe.status, 0);
    EXPECT_EQ(probe.lines, (std::vector<std::string>{"error " + param.error, "resident no"}));
    EXPECT_EQ(calls_of(state.path(), probe.pid), param.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ParsecLoadFailure,
    ::testing::Values(
        load_failure_t{"Absent",
                       nullptr,
                       nullptr,
                       "dlopen: libparsec-mac.so.2: cannot open shared object file: No such file or directory",
                       {}},
        load_failure_t{"MissingSymbol",
                       PARSEC_STANDIN_NO_TYPE_DIR,
                       nullptr,
                       "dlsym: " PARSEC_STANDIN_NO_TYPE_DIR "/libparsec-mac.so.2: undefined symbol: pdpl_type",
                       {}},
        load_failure_t{"OpenRefused",
                       PARSEC_STANDIN_DIR,
                       "parsec_open:EACCES",
                       "parsec_open: Permission denied [system:13]",
                       {"parsec_open -> -1 errno=13"}}),
    [](const ::testing::TestParamInfo<load_failure_t>& param_info) { return std::string(param_info.param.name); });

class LabelText : public parsec_fixture_t {};

// Level and integrity level in decimal, categories and type in lower-case
// hexadecimal, no leading zeros, whatever the width of each field.
TEST_F(LabelText, FormsLevelsInDecimalAndTheRestInHexadecimal)
{
    const struct {
        pdp_label label;
        const char* text;
    } cases[] = {
        {{3, 0, 0x1f, 2}, "3:0:0x1f:0x2"},
        {{0, 0, 0, 0}, "0:0:0x0:0x0"},
        {{10, 12, 0xabc, 0x10}, "10:12:0xabc:0x10"},
        {{UINT32_MAX, UINT32_MAX, UINT64_MAX, UINT16_MAX}, "4294967295:4294967295:0xffffffffffffffff:0xffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(label_text(*parsec, &c.label), c.text);
}

} // namespace
