// The relaunch rule as a function of the last run: a delay only after a
// failure soon after the start under the configuration still in force, and
// LinuxGlint's list of codes after which it stays down.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cf_proto_utils.h"
#include "sn_monitor.h"
#include "sn_timings.h"

namespace {

// Lets a failing row be traced by the name of its code instead of a bare number.
std::string code_name(nv::ErrorCode code) { return cf_enum_to_string<nv::ErrorCode>(code); }

// Three conditions must hold together for a delay: a code that counts as a failure, an end within
// the window, and an unchanged configuration. EC_OK and EC_APP_TERMINATED are not failures in this
// sense, so a short run that ends with them is relaunched at once.
TEST(RelaunchRule, DelayedOnlyAfterAFailureWithinTheWindowUnderTheSameConfiguration)
{
    struct row_t {
        nv::ErrorCode exit_code;
        time_t run_seconds; // from the start to the end handled
        bool config_current;
        bool delayed;
    };
    // The window includes its last second: with the default timings a run of 60 s is delayed and
    // one of 61 s is not.
    const std::vector<row_t> rows{
        {nv::EC_APP_CRASHED, 20, true, true},
        {nv::EC_APP_CRASHED, 0, true, true},
        {nv::EC_APP_CRASHED, 60, true, true},
        {nv::EC_APP_CRASHED, 61, true, false},
        {nv::EC_APP_CRASHED, 3600, true, false},
        {nv::EC_APP_CRASHED, 20, false, false},
        {nv::EC_OK, 20, true, false},
        {nv::EC_APP_TERMINATED, 20, true, false},
        {nv::EC_UNEXPECTED_ERROR, 1, true, true},
        {nv::EC_LINK_DISCONNECTED, 59, true, true},
        {nv::EC_NOT_INSTALLED, 5, true, true},
        {nv::EC_NO_PROBER, 5, false, false},
        // The wall clock stepped back: still soon.
        {nv::EC_APP_CRASHED, -30, true, true},
    };
    // Any fixed time will do, since the rule is given both times and the result depends on their
    // difference.
    const time_t start = 1'700'000'000;
    for (const auto& row : rows) {
        SCOPED_TRACE(code_name(row.exit_code) + " after " + std::to_string(row.run_seconds) + " s" +
                     (row.config_current ? "" : ", configuration changed"));
        EXPECT_EQ(sn_relaunch_delayed({row.exit_code, start, row.config_current}, start + row.run_seconds),
                  row.delayed);
    }
}

TEST(RelaunchRule, TheWindowComesFromTheTimings)
{
    // The timings are shared by the whole process, so they are copied here and put back below. The
    // checks in between are EXPECT and not ASSERT, which would return before the restore.
    const sn_timings_t saved = sn_timings();
    sn_timings().relaunch_window = std::chrono::seconds(5);
    const time_t start = 1000;
    EXPECT_TRUE(sn_relaunch_delayed({nv::EC_APP_CRASHED, start, true}, start + 5));
    EXPECT_FALSE(sn_relaunch_delayed({nv::EC_APP_CRASHED, start, true}, start + 6));
    sn_timings() = saved;
    // With the window of 5 s this would be false, so it also shows that the saved value is back in
    // force.
    EXPECT_TRUE(sn_relaunch_delayed({nv::EC_APP_CRASHED, start, true}, start + 60));
}

TEST(RelaunchRule, LinuxGlintStaysDownOnlyAfterACodeOfItsListUnderTheSameConfiguration)
{
    const std::vector<nv::ErrorCode> listed{
        nv::EC_NOT_INSTALLED, nv::EC_INVALID_BASE_SET, nv::EC_NOT_IMPLEMENTED, nv::EC_APP_SUSPENDED,
        nv::EC_BAD_CONFIG,    nv::EC_BAD_EXECUTABLE,   nv::EC_NO_CORE_ENGINE,  nv::EC_NO_VIRUS_BASES,
        nv::EC_INCOMPATIBLE,  nv::EC_NO_KERNEL_MODULE, nv::EC_NO_SEEKD,        nv::EC_NO_SLUICED,
        nv::EC_NO_POSTD,      nv::EC_NO_SIFTER,        nv::EC_NO_PROBER,       nv::EC_NO_CXAGENT,
        nv::EC_NO_BARRIER,    nv::EC_NO_NET_PROBER,    nv::EC_NO_VAPORD,
    };
    // Guards the list above against an entry lost or added by mistake.
    ASSERT_EQ(listed.size(), 19u);
    // Goes through the valid codes below 1000, so a code that wrongly keeps it down is found as
    // well as a listed one that does not. Numbers that are not codes are skipped.
    for (int number = 0; number < 1000; ++number) {
        if (!nv::ErrorCode_IsValid(number))
            continue;
        const auto code = static_cast<nv::ErrorCode>(number);
        SCOPED_TRACE(code_name(code));
        const bool on_list = std::find(listed.begin(), listed.end(), code) != listed.end();
        EXPECT_EQ(sn_glint_stays_down(code, true), on_list);
        // A new configuration revision brings it back whatever it said.
        EXPECT_FALSE(sn_glint_stays_down(code, false));
    }
}

} // namespace
