// The label guard against the stand-in library: which labels the process
// has inside and after the scope, and which library calls were made.
#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "nv_test_parsec.h"
#include "sn_pdp_label_guard.h"
#include "standin_parsec.h"

namespace {

const std::vector<std::string> label_calls{"pdp_get_pid", "pdp_set_pid", "pdpl_put"};

class PdpLabelGuard : public parsec_fixture_t {
protected:
    // The rule the daemon switches by: only from integrity level 0.
    std::function<bool(const PDP_LABEL_T*)> integrity_zero()
    {
        return [this](const PDP_LABEL_T* current) { return parsec->pdpl_ilev(current) == 0; };
    }

    const pdp_label borrowed{2, 0, 0x3, 0};
    const std::string borrowed_text = "2:0:0x3:0x0";
};

TEST_F(PdpLabelGuard, SwitchesForTheScopeAndBack)
{
    store_label(::getpid(), "1:0:0x4:0x0");
    std::string seen;
    {
        sn_pdp_label_guard_t guard(*parsec, &borrowed, [&](const PDP_LABEL_T* current) {
            seen = label_text(*parsec, current);
            return true;
        });
        EXPECT_EQ(stored_label(::getpid()), borrowed_text);
    }
    EXPECT_EQ(seen, "1:0:0x4:0x0");
    EXPECT_EQ(stored_label(::getpid()), "1:0:0x4:0x0");
    EXPECT_EQ(own_calls(label_calls), (std::vector<std::string>{
                                          "pdp_get_pid 0 -> 1:0:0x4:0x0",
                                          "pdp_set_pid 0 " + borrowed_text + " -> 0",
                                          "pdp_set_pid 0 1:0:0x4:0x0 -> 0",
                                          "pdpl_put 1:0:0x4:0x0",
                                      }));
}

// The predicate sees the current label; when it says no, the guard frees
// that label at once and never touches the process's label.
TEST_F(PdpLabelGuard, SwitchesOnlyWhenThePredicateSaysSo)
{
    const struct {
        const char* own;
        bool switches;
    } cases[] = {
        {"0:0:0x0:0x0", true},
        {"5:0:0xff:0x0", true},
        {"0:1:0x0:0x0", false},
        {"3:63:0xff:0x1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own);
        store_label(::getpid(), c.own);
        clear_calls();
        std::vector<std::string> inside;
        {
            sn_pdp_label_guard_t guard(*parsec, &borrowed, integrity_zero());
            EXPECT_EQ(stored_label(::getpid()), c.switches ? borrowed_text : c.own);
            inside = own_calls(label_calls);
        }
        EXPECT_EQ(stored_label(::getpid()), c.own);
        const std::string own = c.own;
        if (c.switches) {
            EXPECT_EQ(inside, (std::vector<std::string>{"pdp_get_pid 0 -> " + own,
                                                        "pdp_set_pid 0 " + borrowed_text + " -> 0"}));
            EXPECT_EQ(own_calls(label_calls),
                      (std::vector<std::string>{"pdp_get_pid 0 -> " + own, "pdp_set_pid 0 " + borrowed_text + " -> 0",
                                                "pdp_set_pid 0 " + own + " -> 0", "pdpl_put " + own}));
        } else {
            const std::vector<std::string> no_switch{"pdp_get_pid 0 -> " + own, "pdpl_put " + own};
            EXPECT_EQ(inside, no_switch);
            EXPECT_EQ(own_calls(label_calls), no_switch);
        }
    }
}

TEST_F(PdpLabelGuard, UnreadableLabelRaisesWithoutAskingOrSwitching)
{
    fail("pdp_get_pid:EACCES");
    bool asked = false;
    try {
        sn_pdp_label_guard_t guard(*parsec, &borrowed, [&](const PDP_LABEL_T*) { return asked = true; });
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EACCES, boost::system::system_category()));
        EXPECT_EQ(std::string(e.what()).rfind("pdp_get_pid: Permission denied", 0), 0u) << e.what();
    }
    EXPECT_FALSE(asked);
    EXPECT_EQ(own_calls(label_calls), (std::vector<std::string>{"pdp_get_pid 0 -> null errno=13"}));
}

// A refused switch leaves the process as it was and frees the saved label;
// there is nothing to switch back.
TEST_F(PdpLabelGuard, RefusedSwitchRaisesAndLeavesTheLabel)
{
    store_label(::getpid(), "1:0:0x0:0x0");
    fail("pdp_set_pid");
    try {
        sn_pdp_label_guard_t guard(*parsec, &borrowed, integrity_zero());
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EPERM, boost::system::system_category()));
        EXPECT_EQ(std::string(e.what()).rfind("pdp_set_pid: Operation not permitted", 0), 0u) << e.what();
    }
    EXPECT_EQ(stored_label(::getpid()), "1:0:0x0:0x0");
    EXPECT_EQ(own_calls(label_calls),
              (std::vector<std::string>{"pdp_get_pid 0 -> 1:0:0x0:0x0",
                                        "pdp_set_pid 0 " + borrowed_text + " -> -1 errno=1", "pdpl_put 1:0:0x0:0x0"}));
}

// Going on under the borrowed label would lend its rights to the rest of
// the session's work, so a failed switch back ends the process.
TEST_F(PdpLabelGuard, FailedSwitchBackEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    store_label(::getpid(), "0:0:0x0:0x0");
    fail("pdp_set_pid@2:EACCES");
    const int status = cf_ec_error_code(boost::system::error_code(EACCES, boost::system::system_category()));
    ASSERT_NE(status, 0);
    EXPECT_EXIT({ sn_pdp_label_guard_t guard(*parsec, &borrowed, integrity_zero()); },
                ::testing::ExitedWithCode(status), "Error: pdp_set_pid: Permission denied");

    // The child's own calls: the switch, then the refused switch back.
    std::vector<std::string> child_switches;
    const std::string own_prefix = "pid=" + std::to_string(::getpid()) + " ";
    for (const auto& line : logged_calls(state.path())) {
        if (line.rfind(own_prefix, 0) != 0 && line.find(" pdp_set_pid ") != std::string::npos)
            child_switches.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(child_switches, (std::vector<std::string>{"pdp_set_pid 0 " + borrowed_text + " -> 0",
                                                        "pdp_set_pid 0 0:0:0x0:0x0 -> -1 errno=13"}));
}

} // namespace
