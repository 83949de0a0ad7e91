// The application-information hub, the statistics hub and the Prober load
// accumulator: what each announces, in which order, and the exact averages
// tick by tick.

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf_error.h"
#include "cf_proto_utils.h"
#include "generic_appinfo.pb.h"
#include "nprb_appstat.pb.h"
#include "prb_appstat.pb.h"
#include "root_appstat.pb.h"
#include "sf_appinfo.pb.h"
#include "sf_appstat.pb.h"
#include "sn_app_hub.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_stat_hub.h"

namespace {

using namespace std::chrono_literals;
using appinfo_list_t = sn_app_hub_t::appinfo_list_t;

// A revision of 0 means "not reported": the field stays unset, and text() then prints no "rev=".
nv::AppInfo info(nv::Application app, int32_t pid, uint32_t revision = 0)
{
    nv::AppInfo made;
    made.set_app(app);
    made.set_pid(pid);
    if (revision != 0)
        made.set_config_revision(revision);
    return made;
}

// The application-information hub over a stand-in for the store's list of
// HubD's entries and its signal. Every announcement is kept as text.
struct AppHub : ::testing::Test {
    // The list and the signal stand before the hub because members are built in this order and
    // destroyed in reverse: the hub is constructed from both, and they must outlive it.
    appinfo_list_t hubd_list;
    sn_app_hub_t::appinfo_signal_t hubd_changed;
    sn_app_hub_t hub{hubd_list, hubd_changed};
    // The lower bound for the time stamps, in whole seconds, taken as the fixture is built and so
    // before a test's first step.
    const uint64_t start = static_cast<uint64_t>(std::time(nullptr));
    std::vector<std::string> events;

    AppHub()
    {
        // Both signals write into the one vector, so it also shows their order relative to each
        // other. The text is made while the signal runs, so later changes to a record or list do
        // not alter what was kept.
        hub.appinfo_changed.connect([this](const nv::AppInfo& entry) { events.push_back("changed " + text(entry)); });
        hub.appinfo_list_changed.connect(
            [this](const appinfo_list_t& list) { events.push_back("list " + text(list)); });
    }

    // "<app>/<pid>" and the fields set: "rev=N", "on", "off", "exit=<code>",
    // "sf" for a Sifter extension. A time stamp outside the test's run fails.
    std::string text(const nv::AppInfo& entry) const
    {
        // Applications appear as their enum numbers: 1 is HubD, 2 the Sifter, 3 the Prober, 200
        // the Linux face and 300 the console tool.
        std::string out = std::to_string(entry.app()) + "/" + std::to_string(entry.pid());
        if (entry.has_config_revision())
            out += " rev=" + std::to_string(entry.config_revision());
        // The upper bound is the clock at the moment of formatting, and both ends are inclusive,
        // since a stamp may fall in the same second as the start or the check.
        const auto stamp = [&](bool has, uint64_t value, const char* name) {
            if (!has)
                return;
            out += std::string(" ") + name;
            if (value < start || value > static_cast<uint64_t>(std::time(nullptr)))
                out += "=BAD TIME";
        };
        stamp(entry.has_switch_on_time(), entry.switch_on_time(), "on");
        stamp(entry.has_switch_off_time(), entry.switch_off_time(), "off");
        stamp(entry.has_exit_time(), entry.exit_time(), "exit");
        // The code directly follows the word that the stamp of the exit time has just added, which
        // gives "exit=107". It has to stay right after that call.
        if (entry.has_exit_code())
            out += "=" + std::to_string(entry.exit_code());
        if (entry.HasExtension(nv::sf_info))
            out += " sf";
        return out;
    }

    std::string text(const appinfo_list_t& list) const
    {
        std::string out = "[";
        // The opening bracket alone makes the size 1, so the separator is put before the second
        // entry and later ones, but not before the first.
        for (const auto& entry : list)
            out += (out.size() > 1 ? ", " : "") + text(entry);
        return out + "]";
    }

    void publish_from_hubd(const nv::AppInfo& entry)
    {
        *hubd_list.Add() = entry;
        // The entry is in the list before the signal runs, so a slot that reads the list finds it
        // there. The signal passes the stored entry, not the argument. Publishing the same
        // application twice would leave two entries, as nothing here replaces one.
        hubd_changed(hubd_list.Get(hubd_list.size() - 1));
    }
};

// Each row runs its steps on a hub of its own and checks two things: the full sequence of
// announcements and the list left at the end. In the expected texts an accepted change gives
// "changed" first and then "list" with the new state, while a step without effect gives neither.
TEST_F(AppHub, SequencesOfRecords)
{
    nv::AppInfo sifter_with_info = info(nv::APP_SIFTER, 10, 4);
    sifter_with_info.MutableExtension(nv::sf_info)->set_core_engine_version("1.2");

    struct row_t {
        const char* name;
        std::vector<std::function<void(sn_app_hub_t&)>> steps;
        std::vector<std::string> events;
        std::string list; // appinfo_list afterwards
    };
    // The expected lists also fix the positions. The Sifter with pid 11 takes the place of the one
    // with pid 10, whereas a front end that leaves moves to the end for its last showing: [200/1,
    // 200/2] becomes [200/2, 200/1 exit=6] and then [200/2].
    const std::vector<row_t> rows{
        {"the same record twice: one pair of signals, then none",
         {[](auto& h) { h.update(info(nv::APP_SIFTER, 10, 1)); },
          [](auto& h) { h.update(info(nv::APP_SIFTER, 10, 1)); }},
         {"changed 2/10 rev=1", "list [2/10 rev=1]"},
         "[2/10 rev=1]"},
        {"front ends are one entry per pid, components one per application",
         {[](auto& h) { h.update(info(nv::APP_CONSOLE_TOOL, 1)); },
          [](auto& h) { h.update(info(nv::APP_CONSOLE_TOOL, 2)); },
          [](auto& h) { h.update(info(nv::APP_SIFTER, 10, 1)); },
          [](auto& h) { h.update(info(nv::APP_SIFTER, 11, 2)); }},
         {"changed 300/1", "list [300/1]", "changed 300/2", "list [300/1, 300/2]", "changed 2/10 rev=1",
          "list [300/1, 300/2, 2/10 rev=1]", "changed 2/11 rev=2", "list [300/1, 300/2, 2/11 rev=2]"},
         "[300/1, 300/2, 2/11 rev=2]"},
        {"a component's life: each form replaces the previous one whole",
         {[](auto& h) { h.started(nv::APP_SIFTER, 10); }, [&](auto& h) { h.update(sifter_with_info); },
          [](auto& h) { h.stopping(nv::APP_SIFTER, 10); },
          [](auto& h) { h.exited(nv::APP_SIFTER, 10, nv::EC_APP_TERMINATED); }},
         {"changed 2/10 on", "list [2/10 on]", "changed 2/10 rev=4 sf", "list [2/10 rev=4 sf]", "changed 2/10 off",
          "list [2/10 off]", "changed 2/10 exit=107", "list [2/10 exit=107]"},
         "[2/10 exit=107]"},
        {"stopping twice stamps once; stopping after the exit changes nothing",
         {[](auto& h) { h.started(nv::APP_PROBER, 20); }, [](auto& h) { h.stopping(nv::APP_PROBER, 20); },
          [](auto& h) { h.stopping(nv::APP_PROBER, 20); }, [](auto& h) { h.exited(nv::APP_PROBER, 20, nv::EC_OK); },
          [](auto& h) { h.stopping(nv::APP_PROBER, 20); }},
         {"changed 3/20 on", "list [3/20 on]", "changed 3/20 off", "list [3/20 off]", "changed 3/20 exit=0",
          "list [3/20 exit=0]"},
         "[3/20 exit=0]"},
        {"stopping another pid of a component replaces its exited record",
         {[](auto& h) { h.exited(nv::APP_PROBER, 20, nv::EC_OK); }, [](auto& h) { h.stopping(nv::APP_PROBER, 21); }},
         {"changed 3/20 exit=0", "list [3/20 exit=0]", "changed 3/21 off", "list [3/21 off]"},
         "[3/21 off]"},
        {"a departed front end is shown exited, then withdrawn",
         {[](auto& h) { h.update(info(nv::APP_LINUX_FACE, 1)); },
          [](auto& h) { h.update(info(nv::APP_LINUX_FACE, 2)); }, [](auto& h) { h.remove(nv::APP_LINUX_FACE, 1); }},
         {"changed 200/1", "list [200/1]", "changed 200/2", "list [200/1, 200/2]", "changed 200/1 exit=6",
          "list [200/2, 200/1 exit=6]", "list [200/2]"},
         "[200/2]"},
        {"removing a pair that is not listed still announces its end",
         {[](auto& h) { h.update(info(nv::APP_LINUX_FACE, 1)); }, [](auto& h) { h.remove(nv::APP_LINUX_FACE, 9); }},
         {"changed 200/1", "list [200/1]", "changed 200/9 exit=6", "list [200/1, 200/9 exit=6]", "list [200/1]"},
         "[200/1]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        appinfo_list_t no_hubd;
        sn_app_hub_t::appinfo_signal_t no_signal;
        sn_app_hub_t fresh(no_hubd, no_signal);
        // The vector belongs to the fixture and is shared by the rows, so what the previous row
        // left must go first.
        events.clear();
        fresh.appinfo_changed.connect([this](const nv::AppInfo& entry) { events.push_back("changed " + text(entry)); });
        fresh.appinfo_list_changed.connect(
            [this](const appinfo_list_t& list) { events.push_back("list " + text(list)); });
        for (const auto& step : row.steps)
            step(fresh);
        EXPECT_EQ(events, row.events);
        EXPECT_EQ(text(fresh.appinfo_list()), row.list);
    }
}

// A record of `size` bytes, its program path filling it.
nv::AppInfo sized(nv::Application app, int32_t pid, size_t size)
{
    nv::AppInfo made = info(app, pid, 1);
    // The reference stays valid while the uid is set, because that changes another field of the
    // same message. Reaching for the path already makes it present, though empty, so its tag and
    // length count from the start.
    auto& path = *made.MutableExtension(nv::generic_info)->mutable_exe_path();
    made.MutableExtension(nv::generic_info)->set_uid(0);
    // The path grows by the bytes still lacking, but the length prefixes around it grow too, so a
    // round can overshoot and the next one takes the excess back. For a size of 1000 and a record
    // of 20 bytes, the path becomes 980 long, two prefixes take one byte more each and the record
    // has 1002; the next round cuts 2. The size must not be below that of the record with an empty
    // path, or the unsigned subtraction wraps. The bound on rounds ends the loop where prefixes
    // make a size unreachable.
    for (int round = 0; round < 8 && made.ByteSizeLong() != size; ++round)
        path.resize(path.size() + size - made.ByteSizeLong());
    return made;
}

// What peers report is bounded, by record and, for front ends, together; a
// refused record changes nothing and announces nothing. The session's own
// stamps of its components are never refused, however full the list.
TEST_F(AppHub, PeersAreBoundedNeverTheSessionsOwnStamps)
{
    // True only if the update throws exactly this error code and no signal ran meanwhile. An
    // accepted record gives false, as does another error code. The hub throws the error code
    // itself, so that is the type to catch.
    const auto refused = [this](const nv::AppInfo& record) {
        const size_t before = events.size();
        try {
            hub.update(record);
        } catch (const boost::system::error_code& ec) {
            return ec == nv::make_error_code(nv::EC_LIMIT_REACHED) && events.size() == before;
        }
        return false;
    };
    const size_t most = sn_app_hub_t::frontend_entries_limit;
    // Distinct pids make distinct entries, which fills the list to its limit exactly.
    for (size_t i = 0; i < most; ++i)
        hub.update(info(nv::APP_CONSOLE_TOOL, static_cast<int32_t>(i + 1), 1));
    // Another front-end application than the ones listed: the limit counts front ends together,
    // not per application.
    EXPECT_TRUE(refused(info(nv::APP_LINUX_FACE, 5000, 1))) << "one front end too many";
    // Replacing an entry adds none, so this passes although the list is full.
    hub.update(info(nv::APP_CONSOLE_TOOL, 1, 2)); // a listed one changes
    hub.started(nv::APP_SIFTER, 10);
    hub.stopping(nv::APP_SIFTER, 10);
    hub.exited(nv::APP_SIFTER, 10, nv::EC_OK);
    // A record of exactly the limit is accepted, and one byte more is refused below. This Sifter
    // replaces the exited one with pid 10, so components still take one entry.
    hub.update(sized(nv::APP_SIFTER, 11, sn_app_hub_t::component_record_limit));
    EXPECT_TRUE(refused(sized(nv::APP_PROBER, 12, sn_app_hub_t::component_record_limit + 1)));
    hub.remove(nv::APP_CONSOLE_TOOL, 2);
    hub.update(info(nv::APP_LINUX_FACE, 5000, 1)); // room again
    const auto list = hub.appinfo_list();
    // The front ends are back at their limit after one left and one came; the one more is the
    // Sifter. The refused Prober left no entry.
    EXPECT_EQ(static_cast<size_t>(list.size()), most + 1);
    // The first console tool kept its place when its revision went from 1 to 2.
    EXPECT_EQ(list.Get(0).config_revision(), 2u);

    // By size: records at the limit, as many as fit together.
    appinfo_list_t no_hubd;
    sn_app_hub_t::appinfo_signal_t no_signal;
    sn_app_hub_t fresh(no_hubd, no_signal);
    const size_t large = sn_app_hub_t::frontend_record_limit;
    // The division rounds down, so this many records of the largest size stay within the common
    // limit. The refusal of a small record further on relies on the remainder being too little
    // even for that one.
    const size_t fit = sn_app_hub_t::frontend_bytes_limit / large;
    for (size_t i = 0; i < fit; ++i)
        fresh.update(sized(nv::APP_LINUX_FACE, static_cast<int32_t>(i + 1), large));
    // Nothing is subscribed to this second hub, so here the error code alone decides.
    const auto refused_by = [](sn_app_hub_t& h, const nv::AppInfo& record) {
        try {
            h.update(record);
        } catch (const boost::system::error_code& ec) {
            return ec == nv::make_error_code(nv::EC_LIMIT_REACHED);
        }
        return false;
    };
    EXPECT_TRUE(refused_by(fresh, info(nv::APP_LINUX_FACE, 5000, 1))) << "a small one beyond the size";
    // Being listed already does not help: the limit of a single record also holds for a
    // replacement.
    EXPECT_TRUE(refused_by(fresh, sized(nv::APP_LINUX_FACE, 1, large + 1))) << "a record above its limit";
    // Replacing a listed record gives back the difference, here 100 bytes, which is enough for the
    // short record that was refused before.
    fresh.update(sized(nv::APP_LINUX_FACE, 1, large - 100)); // shrinks: room for a small one
    fresh.update(info(nv::APP_LINUX_FACE, 5000, 1));
    EXPECT_EQ(static_cast<size_t>(fresh.appinfo_list().size()), fit + 1);
}

TEST_F(AppHub, HubdRecordsReachSubscribersButNeverTheMastersList)
{
    hub.started(nv::APP_SIFTER, 10);
    // Drops the announcements of the Sifter's start, so that the next check sees only what HubD's
    // record causes.
    events.clear();
    nv::AppInfo hubd = info(nv::APP_HUBD, 100, 7);
    publish_from_hubd(hubd);
    // No "list" text follows: a record from HubD goes out by itself, and the list signal stays
    // silent.
    EXPECT_EQ(events, std::vector<std::string>{"changed 1/100 rev=7"});
    // HubD's entries come first in the whole list.
    EXPECT_EQ(text(hub.appinfo_list()), "[1/100 rev=7, 2/10 on]");
    // The whole list is a copy: changing it leaves the hub alone.
    auto copy = hub.appinfo_list();
    copy.Clear();
    EXPECT_EQ(hub.appinfo_list().size(), 2);
}

TEST_F(AppHub, SlotsAreDisconnectedWhenTheHubGoes)
{
    appinfo_list_t list;
    sn_app_hub_t::appinfo_signal_t signal;
    {
        sn_app_hub_t short_lived(list, signal);
        // The one slot is the hub's own, connected by its constructor.
        EXPECT_EQ(signal.num_slots(), 1u);
    }
    EXPECT_EQ(signal.num_slots(), 0u);
    signal(info(nv::APP_HUBD, 1)); // reaches nothing that is gone
}

// The load accumulator, driven tick by tick without waiting for its timer.
struct Accumulator : ::testing::Test {
    // The context comes first because the accumulator is built on it and must be destroyed before
    // it. Tests that do not run it see no timer ticks, so only their own calls of tick() count.
    boost::asio::io_context io;
    sn_prb_stat_accumulator_t accumulator{io};

    // Builds a Prober's statistics from tuples of origin, files, bytes, cache hits and error
    // counts.
    static nv::PrbAppStat
    scan(std::vector<std::tuple<nv::Application, uint64_t, uint64_t, uint64_t, std::vector<uint64_t>>> entries)
    {
        nv::PrbAppStat stat;
        stat.mutable_clients();
        // Entries get different pids even when they share an origin, so adding them up shows that
        // the origin alone is the key.
        uint32_t pid = 1;
        for (const auto& [origin, files, bytes, hits, errors] : entries) {
            auto* entry = stat.add_scan();
            entry->set_origin(origin);
            entry->set_pid(pid++);
            entry->set_scanned_files(files);
            entry->set_scanned_bytes(bytes);
            entry->set_cache_hit_files(hits);
            // Each count becomes an error entry of its own, so the accumulator has to sum them:
            // {2, 3} counts as 5 errors.
            for (const auto count : errors) {
                auto* error = entry->add_error();
                error->set_count(count);
            }
        }
        return stat;
    }

    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            accumulator.tick();
    }

    // Gives null for an origin that is not listed. The pointer leads into what the accumulator
    // lists, so the tests look the entry up anew after ticking.
    const nv::ScanLoadAverage* entry(nv::Application origin) const
    {
        for (const auto& load : accumulator.load_averages())
            if (load.origin() == origin)
                return &load;
        return nullptr;
    }

    std::vector<int> origins() const
    {
        std::vector<int> listed;
        for (const auto& load : accumulator.load_averages())
            listed.push_back(load.origin());
        return listed;
    }
};

// One add followed by ticks without further input: the first tick takes the counts in, and the
// later ones only let the averages decay.
TEST_F(Accumulator, ExactAveragesOverTheFirstTicks)
{
    accumulator.add(scan({{nv::APP_CONSOLE_TOOL, 60, 6000, 30, {2, 3}}}));
    EXPECT_TRUE(accumulator.load_averages().empty()) << "listed only from the next tick";

    struct row_t {
        int tick;
        const char* field;
        double av_1min, av_5min, av_15min;
    };
    // The figures are exponential averages per tick, with windows of 60, 300 and 900 ticks. With d
    // = e^(-1/60), about 0.98347, a tick makes the one-minute average old * d + count * (1 - d).
    // For 60 files the first tick gives 60 * 0.0165285 = 0.99171, the second 0.99171 * 0.98347 =
    // 0.97532. The five errors start at 5 * 0.0165285 = 0.08264.
    const std::vector<row_t> rows{
        {1, "files", 0.9917127707029505, 0.19966703672860353, 0.066629643343243394},
        {1, "bytes", 99.171277070295048, 19.966703672860355, 6.6629643343243394},
        {1, "cache hits", 0.49585638535147525, 0.099833518364301765, 0.033314821671621697},
        {1, "errors", 0.082642730891912541, 0.016638919727383628, 0.0055524702786036162},
        {2, "files", 0.97532120037669512, 0.19900258796933717, 0.06655565152037593},
        {2, "bytes", 97.532120037669515, 19.90025879693372, 6.6555651520375934},
        {2, "cache hits", 0.48766060018834756, 0.099501293984668587, 0.033277825760187965},
        {2, "errors", 0.081276766698057931, 0.016583548997444766, 0.0055463042933646609},
        {3, "files", 0.95920055887751343, 0.1983403503519845, 0.066481741864987939},
        {3, "errors", 0.079933379906459462, 0.016528362529332041, 0.005540145155415661},
    };
    int ticked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.tick) + " " + row.field);
        // Rows name absolute ticks, so only the difference is run, which is zero between rows of
        // the same tick. Rows must therefore be in ascending order.
        ticks(row.tick - ticked);
        ticked = row.tick;
        const auto* load = entry(nv::APP_CONSOLE_TOOL);
        ASSERT_NE(load, nullptr);
        const std::string field = row.field;
        const nv::LoadAverage& average = field == "files"    ? load->files_scanned()
                                         : field == "bytes"  ? load->bytes_scanned()
                                         : field == "errors" ? load->errors()
                                                             : load->cache_hit_files();
        // Exact: the same inputs give the same bits on every platform.
        EXPECT_EQ(average.av_1min(), row.av_1min);
        EXPECT_EQ(average.av_5min(), row.av_5min);
        EXPECT_EQ(average.av_15min(), row.av_15min);
    }
}

TEST_F(Accumulator, EmptyTicksZeroTheAveragesAndFinallyForgetTheOrigin)
{
    accumulator.add(scan({{nv::APP_LINUX_FACE, 60, 0, 0, {}}}));
    struct row_t {
        int tick; // counted from the add
        bool listed;
        bool av_1min, av_5min, av_15min; // not zero
    };
    // Decay alone would not reach zero, so these are cut-offs. Tick 1 takes in the add and the
    // ticks after it are empty: the 60th empty one, tick 61, zeroes the one-minute average, and
    // the 300th, tick 301, the five-minute one. The fifteen-minute average lasts through tick 899,
    // and at tick 900 the origin itself is gone.
    const std::vector<row_t> rows{
        {1, true, true, true, true},       {60, true, true, true, true},    {61, true, false, true, true},
        {300, true, false, true, true},    {301, true, false, false, true}, {899, true, false, false, true},
        {900, false, false, false, false},
    };
    int ticked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE("tick " + std::to_string(row.tick));
        ticks(row.tick - ticked);
        ticked = row.tick;
        const auto* load = entry(nv::APP_LINUX_FACE);
        ASSERT_EQ(load != nullptr, row.listed);
        // A forgotten origin has no averages to look at; the assertion above has already confirmed
        // that this was expected.
        if (!load)
            continue;
        EXPECT_EQ(load->files_scanned().av_1min() != 0, row.av_1min);
        EXPECT_EQ(load->files_scanned().av_5min() != 0, row.av_5min);
        EXPECT_EQ(load->files_scanned().av_15min() != 0, row.av_15min);
    }
}

TEST_F(Accumulator, StatisticsEveryTickKeepAnIdleOriginListed)
{
    accumulator.add(scan({{nv::APP_LINUX_FACE, 60, 0, 0, {}}}));
    // 1000 ticks go past the 900 after which an origin without statistics is dropped. Entries with
    // zero counts keep it listed, yet do not keep its averages from being cut to exactly zero.
    for (int i = 0; i < 1000; ++i) {
        accumulator.tick();
        accumulator.add(scan({{nv::APP_LINUX_FACE, 0, 0, 0, {}}}));
    }
    const auto* load = entry(nv::APP_LINUX_FACE);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->files_scanned().av_1min(), 0);
    EXPECT_EQ(load->files_scanned().av_5min(), 0);
    EXPECT_EQ(load->files_scanned().av_15min(), 0);
}

TEST_F(Accumulator, EntriesOfOneOriginAddUpAndOriginsAreListedInAscendingOrder)
{
    // The face's 20 and 40 files are split around the Sifter's entry, so neither the sum nor the
    // order can come from entries merely being adjacent.
    accumulator.add(
        scan({{nv::APP_LINUX_FACE, 20, 0, 0, {}}, {nv::APP_SIFTER, 1, 0, 0, {}}, {nv::APP_LINUX_FACE, 40, 0, 0, {}}}));
    accumulator.tick();
    EXPECT_EQ(origins(), (std::vector<int>{nv::APP_SIFTER, nv::APP_LINUX_FACE}));
    EXPECT_EQ(entry(nv::APP_LINUX_FACE)->files_scanned().av_1min(), 0.9917127707029505) << "as one add of 60";

    // What arrives between ticks shows only at the next one.
    accumulator.add(scan({{nv::APP_CONSOLE_TOOL, 1, 0, 0, {}}}));
    // The console tool's statistics are held but not listed, as no tick has run since they were
    // added.
    EXPECT_EQ(origins(), (std::vector<int>{nv::APP_SIFTER, nv::APP_LINUX_FACE}));
    accumulator.add(scan({{nv::APP_LINUX_FACE, 120, 0, 0, {}}}));
    accumulator.tick();
    EXPECT_EQ(origins(), (std::vector<int>{nv::APP_SIFTER, nv::APP_LINUX_FACE, nv::APP_CONSOLE_TOOL}));
    // The previous average decays and the new count comes on top: 0.99171 * 0.98347 + 120 *
    // 0.0165285 = 0.97532 + 1.98343 = 2.95875.
    EXPECT_EQ(entry(nv::APP_LINUX_FACE)->files_scanned().av_1min(), 2.9587467417825959);
}

TEST_F(Accumulator, TheTimerTicksUntilStopped)
{
    accumulator.add(scan({{nv::APP_LINUX_FACE, 60, 0, 0, {}}}));
    // The real timer drives this test. The deadline makes it fail instead of hanging if no tick
    // comes, and the short waits below let the loop look at the clock again.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (accumulator.load_averages().empty() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(100ms);
    ASSERT_EQ(origins(), std::vector<int>{nv::APP_LINUX_FACE});

    accumulator.stop();
    // A copy taken before the next add, wrapped in a message because the comparison works on
    // messages and not on bare lists.
    nv::RootAppStat listed;
    *listed.mutable_scan_load_average() = accumulator.load_averages();
    // Waiting input that a further tick would list, so a timer still running would show in the
    // comparison.
    accumulator.add(scan({{nv::APP_SIFTER, 1, 0, 0, {}}}));
    // Nothing is left to run once the timer is stopped.
    io.restart();
    // This returns only once no work is left, so a timer that kept arming itself would hold the
    // test here.
    io.run();
    nv::RootAppStat now_listed;
    *now_listed.mutable_scan_load_average() = accumulator.load_averages();
    EXPECT_TRUE(cf_proto_equal(now_listed, listed));
}

TEST(AccumulatorLifetime, ATimerStillArmedWhenTheAccumulatorGoesDoesNothing)
{
    boost::asio::io_context io;
    // The constructor arms the timer, and destroying the accumulator at once leaves the completion
    // of its cancelled wait queued in the context.
    std::make_unique<sn_prb_stat_accumulator_t>(io).reset();
    io.run(); // the cancelled wait completes without touching what is gone
}

// The statistics hub between a stand-in for the store's signal and a real
// accumulator that already lists the user's Prober load for origin 300.
struct StatHub : ::testing::Test {
    boost::asio::io_context io;
    // The hub is built from the signal and the accumulator, so both are declared before it and
    // outlive it.
    sn_prb_stat_accumulator_t accumulator{io};
    sn_stat_hub_t::stat_signal_t hubd_stat;
    sn_stat_hub_t hub{hubd_stat, accumulator};
    std::vector<nv::AppStat> emitted;

    StatHub()
    {
        nv::PrbAppStat prb;
        prb.mutable_clients();
        auto* entry = prb.add_scan();
        entry->set_origin(nv::APP_CONSOLE_TOOL);
        entry->set_scanned_files(60);
        accumulator.add(prb);
        // Without this tick the added files would not be listed yet. The context is not run, so
        // the load then stays the same until a test ticks again.
        accumulator.tick();
        hub.stat_changed.connect([this](const nv::AppStat& stat) { emitted.push_back(stat); });
    }

    static nv::AppStat stat(nv::Application app, int32_t pid)
    {
        nv::AppStat made;
        made.set_app(app);
        made.set_pid(pid);
        return made;
    }

    // Gives all four averages the same figures; the entries differ by origin and one-minute value.
    static void add_load(nv::AppStat& to, nv::Application origin, double av_1min)
    {
        auto* load = to.MutableExtension(nv::root_stat)->add_scan_load_average();
        load->set_origin(origin);
        for (auto* average : {load->mutable_files_scanned(), load->mutable_bytes_scanned(),
                              load->mutable_cache_hit_files(), load->mutable_errors()}) {
            average->set_av_1min(av_1min);
            average->set_av_5min(0);
            average->set_av_15min(0);
        }
    }
};

TEST_F(StatHub, EveryRecordIsEmittedOnceAndOnlyHubdRootStatisticsGainTheProberLoad)
{
    nv::AppStat sifter = stat(nv::APP_SIFTER, 10);
    sifter.MutableExtension(nv::sf_stat)->mutable_nclients()->set_base(3);

    nv::AppStat prober = stat(nv::APP_PROBER, 11);
    auto* prb_scan = prober.MutableExtension(nv::prb_stat)->add_scan();
    prb_scan->set_origin(nv::APP_LINUX_FACE);
    prb_scan->set_scanned_files(5);

    // This record arrives from HubD's side but has no root statistics, which shows that the source
    // alone does not bring the session's load in.
    nv::AppStat net_prober = stat(nv::APP_NET_PROBER, 12);
    net_prober.MutableExtension(nv::nprb_appstat)->add_peer_in();

    nv::AppStat root = stat(nv::APP_HUBD, 1);
    add_load(root, nv::APP_NET_PROBER, 1.5);
    add_load(root, nv::APP_LINUX_VXR, 2.5);
    // The expected record is the input with the session's single load appended. It is built before
    // the rows run, and no tick comes between them, so it stays right for each.
    nv::AppStat root_with_session = root;
    *root_with_session.MutableExtension(nv::root_stat)->add_scan_load_average() = accumulator.load_averages().Get(0);

    nv::AppStat root_without_loads = stat(nv::APP_HUBD, 1);
    // The call alone makes the extension present, though empty. That sets this record apart from
    // one without root statistics, which passes unchanged.
    root_without_loads.MutableExtension(nv::root_stat);
    nv::AppStat root_only_session = root_without_loads;
    *root_only_session.MutableExtension(nv::root_stat)->add_scan_load_average() = accumulator.load_averages().Get(0);

    struct row_t {
        const char* name;
        bool from_hubd;
        nv::AppStat in;
        nv::AppStat out;
    };
    const std::vector<row_t> rows{
        {"a Sifter's statistics pass unchanged", false, sifter, sifter},
        {"a Prober's statistics pass unchanged", false, prober, prober},
        {"HubD's statistics without root statistics pass unchanged", true, net_prober, net_prober},
        {"HubD's root statistics: its entries first, then the session's", true, root, root_with_session},
        {"HubD's root statistics without entries gain the session's", true, root_without_loads, root_only_session},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        emitted.clear();
        // Records enter in two ways, through the store's signal for HubD's and by a direct call
        // for the session's own, and both come out of the same signal.
        if (row.from_hubd)
            hubd_stat(row.in);
        else
            hub.update(row.in);
        // Exactly one emission: a root record is not sent once as it came and again with the load
        // added.
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_TRUE(cf_proto_equal(emitted[0], row.out)) << emitted[0].DebugString();
    }

    // The Prober's statistics fed the accumulator: its origin shows at the next tick.
    accumulator.tick();
    // Origin 200 comes from the Prober's row and 300 from the fixture, still listed though it got
    // nothing new. The origins in HubD's root statistics are absent, so those loads are passed on
    // without being fed to the accumulator.
    ASSERT_EQ(accumulator.load_averages().size(), 2);
    EXPECT_EQ(accumulator.load_averages().Get(0).origin(), nv::APP_LINUX_FACE);
    EXPECT_EQ(accumulator.load_averages().Get(1).origin(), nv::APP_CONSOLE_TOOL);
}

} // namespace
