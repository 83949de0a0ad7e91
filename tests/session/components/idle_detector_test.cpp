// The idle detector: its counts over the statistics the hub relays, what
// starts them again, and the stop of a real Sifter or Prober that reports no
// clients for its idle time limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "monitor_rig.h"
#include "nv_test_log.h"
#include "prb_appstat.pb.h"
#include "sf_appstat.pb.h"
#include "sn_idle_detector.h"

namespace {

using namespace monitor_test;

nv::AppStat sf_stat(uint64_t base, uint64_t in, uint64_t out)
{
    nv::AppStat stat;
    stat.set_app(nv::APP_SIFTER);
    stat.set_pid(10);
    auto& clients = *stat.MutableExtension(nv::sf_stat)->mutable_nclients();
    clients.set_base(base);
    clients.set_in(in);
    clients.set_out(out);
    return stat;
}

nv::AppStat prb_stat(uint64_t base, uint64_t in, uint64_t out)
{
    nv::AppStat stat;
    stat.set_app(nv::APP_PROBER);
    stat.set_pid(11);
    auto& clients = *stat.MutableExtension(nv::prb_stat)->mutable_clients();
    clients.set_base(base);
    clients.set_in(in);
    clients.set_out(out);
    return stat;
}

struct IdleDetector : ::testing::Test {
    void SetUp() override { nv_test::take_log_lines(); }
};

// Each row feeds a sequence of events to a detector whose monitor runs
// nothing, and reads after each event whether the detector found the
// component idle ('x') or not ('.').
//   i  the component's statistics without clients
//   b  the same with a client coming in
//   1  the same with base 1: busy for the Sifter, idle for the Prober (its
//      own connection from the session)
//   2  the same with base 2
//   o  the other component's statistics, busy
//   h  HubD's root statistics
//   r  a request for the component (which waits: nothing is configured)
TEST_F(IdleDetector, ACountOfIdleNotificationsReachingTheLimitStopsTheComponent)
{
    struct row_t {
        const char* name;
        role_t role;
        std::optional<uint32_t> limit;
        std::string events;
        std::string detected;
        std::chrono::milliseconds tick = 1000ms;
    };
    const std::vector<row_t> rows{
        {"no limit set", role_t::sifter, 0, "iiiiiiii", "........"},
        {"below 1000", role_t::sifter, 999, "iiiiiiii", "........"},
        {"no configuration", role_t::sifter, std::nullopt, "iiiiiiii", "........"},
        {"limit 1000", role_t::sifter, 1000, "iii", "xxx"},
        {"limit 1500", role_t::sifter, 1500, "ii", "xx"},
        {"limit 5000", role_t::sifter, 5000, "iiiiiiiiii", "....x....x"},
        {"a client in between", role_t::sifter, 5000, "iiiibiiiii", ".........x"},
        {"base 1 is a client", role_t::sifter, 3000, "ii1iii", ".....x"},
        {"a request in between", role_t::sifter, 3000, "iiriii", ".....x"},
        {"others' statistics change nothing", role_t::sifter, 3000, "iiohi", "....x"},
        {"Prober, limit 3000", role_t::prober, 3000, "iii", "..x"},
        {"Prober, base 1 is its own connection", role_t::prober, 3000, "i1i", "..x"},
        {"Prober, base 2 is a client", role_t::prober, 3000, "ii2iii", ".....x"},
        {"Prober, a request in between", role_t::prober, 3000, "iiriii", ".....x"},
        {"Prober, others' statistics change nothing", role_t::prober, 3000, "iiohi", "....x"},
        {"Prober below 1000", role_t::prober, 999, "iiii", "...."},
        {"half-second ticks", role_t::sifter, 1000, "iiii", ".x.x", 500ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.role)) + ": " + row.name);
        rig_t rig;
        sn_timings().idle_tick = row.tick;
        const bool sifter = row.role == role_t::sifter;
        // Installed, but no executable: a request launches nothing.
        if (row.limit)
            rig.publish(1, app_config(row.role, rig.install_dir.path(), false, *row.limit));
        sn_idle_detector_t detector(rig.store, rig.stat_hub, *rig.monitor);
        nv_test::take_log_lines();
        const std::string line = std::string("Debug: ") + (sifter ? "Sifter" : "Prober") + " idle state detected";
        std::string detected;
        for (const char event : row.events) {
            const auto own = sifter ? sf_stat : prb_stat;
            switch (event) {
            case 'i': rig.stat_hub.update(own(0, 0, 0)); break;
            case 'b': rig.stat_hub.update(own(0, 1, 0)); break;
            case '1': rig.stat_hub.update(own(1, 0, 0)); break;
            case '2': rig.stat_hub.update(own(2, 0, 0)); break;
            case 'o': rig.stat_hub.update(sifter ? prb_stat(5, 5, 5) : sf_stat(5, 5, 5)); break;
            case 'h': {
                nv::AppStat hubd;
                hubd.set_app(nv::APP_HUBD);
                hubd.set_pid(1);
                rig.stat_hub.update(hubd);
                break;
            }
            case 'r':
                if (sifter)
                    rig.monitor->get_sf_socket(std::nullopt, [](nv::Error, std::string, nv::Application) {});
                else
                    rig.monitor->get_prb_socket(1000, [](nv::Error, std::string) {});
                break;
            }
            const auto lines = nv_test::take_log_lines();
            detected += std::count(lines.begin(), lines.end(), line) ? 'x' : '.';
        }
        EXPECT_EQ(detected, row.detected);
    }
}

// The stand-in reports its statistics every 20 ms; a limit of 5000 stops it
// after five idle ones, and it stays down.
TEST_F(IdleDetector, AComponentReportingNoClientsIsStoppedAndOneWithClientsIsNot)
{
    struct row_t {
        role_t role;
        const char* stat;
        uint32_t limit;
        bool stopped;
    };
    const std::vector<row_t> rows{
        {role_t::sifter, "stat idle 20", 5000, true},  {role_t::sifter, "stat busy 20", 1000, false},
        {role_t::sifter, "stat idle 20", 999, false},  {role_t::prober, "stat idle 20", 5000, true},
        {role_t::prober, "stat busy 20", 1000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.role)) + ", " + row.stat + ", limit " + std::to_string(row.limit));
        rig_t rig;
        sn_idle_detector_t detector(rig.store, rig.stat_hub, *rig.monitor);
        auto& component = rig.install(row.role, {row.stat});
        rig.configure(row.role, 1, false, row.limit);
        answers_t answers;
        if (row.role == role_t::sifter) {
            rig.monitor->get_sf_socket(std::nullopt, answers.sf("a"));
        } else {
            rig.monitor->get_prb_socket(1000, answers.prb("a"));
            rig.monitor->prb_unlocked();
        }
        ASSERT_TRUE(rig.run_until([&] { return answers.size() == 1; }));
        const pid_t pid = component.last_pid();
        if (row.stopped) {
            EXPECT_EQ(rig.wait_end(row.role, pid), nv::EC_APP_TERMINATED);
            EXPECT_EQ(rig.signals(row.role), std::vector<std::string>{"SIGTERM"});
            rig.settle();
            EXPECT_EQ(rig.starts(row.role), 1u);
        } else {
            // Many more notifications than the limit counts.
            rig.settle(500ms);
            EXPECT_TRUE(rig.signals(row.role).empty());
            EXPECT_EQ(component.alive(), std::vector<pid_t>{pid});
        }
    }
}

} // namespace
