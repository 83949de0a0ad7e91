// The session's cache of HubD's state, fed directly: what each setter keeps,
// what it filters out, and what its signals announce, in order.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "nv_test_store.h"

namespace {

using records::app_name;

// Feeds a sn_store_t through its setters and compares what its getters then return, and which
// signals it sent, with expected values. In the table-driven store tests each row gets a new store
// with a store_recorder_t on it, so no row sees another's state. The recorder turns every signal
// into a line of text, and comparing whole vectors of lines catches missing, extra and reordered
// signals alike. This first test needs no store: it checks two predicates for every value of the
// application enumeration.
TEST(StorePredicates, ConfigurationsAndFrontEndsAcrossTheWholeEnumeration)
{
    // Only the exceptions are listed, by enumeration number. 300 and 400 are in both sets, 99 has
    // no configuration yet is no front end, and 60, 100 and 200 are front ends that do have one. A
    // value in neither set must have a configuration and not be a front end, so that is also what
    // a newly added value is held to.
    const std::set<int> without_config{99, 300, 400};
    const std::set<int> front_ends{60, 100, 200, 300, 400};
    const auto* type = nv::Application_descriptor();
    // The loop runs over descriptor indexes, which need not equal the enumeration numbers, hence
    // the step through number().
    for (int i = 0; i < type->value_count(); ++i) {
        const auto app = static_cast<nv::Application>(type->value(i)->number());
        SCOPED_TRACE(app);
        EXPECT_EQ(sn_app_has_config(app), without_config.count(app) == 0);
        EXPECT_EQ(sn_app_is_frontend(app), front_ends.count(app) == 1);
    }
}

// Covers which configurations are stored, which are dropped, and how the stored revision follows.
TEST(Store, ConfigurationsAreKeptPerApplicationWithTheirRevision)
{
    // The notifications of a row go to one store in the order given; signals, revisions and check
    // describe the store after the last of them.
    struct row_t {
        const char* name;
        std::vector<std::pair<uint32_t, nv::AppConfig>> notifications;
        std::vector<std::string> signals;
        std::vector<std::pair<nv::Application, uint32_t>> revisions;
        std::function<void(const sn_store_t&)> check;
    };
    // In the LinuxGlint row revision 3 is stored, then revision 5 arrives without its extension:
    // no second signal, the revision stays 3 and the earlier configuration stays readable.
    const std::vector<row_t> rows{
        {"a Sifter configuration with its extension",
         {{4, records::config(nv::APP_SIFTER)}},
         {"config 4 Sifter"},
         {{nv::APP_SIFTER, 4}},
         [](const sn_store_t& store) {
             // A failed ASSERT leaves only this lambda, which is enough to avoid the null
             // dereference below; the remaining rows still run.
             ASSERT_NE(store.sf_config(), nullptr);
             EXPECT_EQ(store.sf_config()->exe_path(), "/opt/x");
             EXPECT_EQ(store.prb_config(), nullptr);
         }},
        {"a LinuxGlint configuration without its extension changes nothing",
         {{3, records::config(nv::APP_LINUX_GLINT)}, {5, records::config(nv::APP_LINUX_GLINT, false)}},
         {"config 3 LinuxGlint"},
         {{nv::APP_LINUX_GLINT, 3}},
         [](const sn_store_t& store) { EXPECT_NE(store.linux_glint_config(), nullptr); }},
        {"a Prober configuration without its extension is ignored",
         {{1, records::config(nv::APP_PROBER, false)}},
         {},
         {{nv::APP_PROBER, 0}},
         [](const sn_store_t& store) {
             EXPECT_EQ(store.prb_config(), nullptr);
             // The typed getter alone could hide a stored but unusable entry; the empty container
             // shows that nothing was kept.
             EXPECT_TRUE(store.configs().empty());
         }},
        {"any other application is kept whatever was subscribed",
         {{7, records::config(nv::APP_CXAGENT)}},
         {"config 7 CXAgent"},
         {{nv::APP_CXAGENT, 7}, {nv::APP_HUBD, 0}},
         [](const sn_store_t& store) {
             ASSERT_NE(store.config(nv::APP_CXAGENT), nullptr);
             // An application never announced reads as a null configuration with revision 0.
             EXPECT_EQ(store.config(nv::APP_HUBD), nullptr);
         }},
        {"the same configuration twice is announced twice",
         {{2, records::config(nv::APP_PROBER)}, {2, records::config(nv::APP_PROBER)}},
         {"config 2 Prober", "config 2 Prober"},
         {{nv::APP_PROBER, 2}},
         [](const sn_store_t& store) { EXPECT_EQ(store.configs().size(), 1u); }},
        {"a newer configuration replaces the older",
         {{1, records::config(nv::APP_SIFTER, true, "/old")}, {2, records::config(nv::APP_SIFTER, true, "/new")}},
         {"config 1 Sifter", "config 2 Sifter"},
         {{nv::APP_SIFTER, 2}},
         [](const sn_store_t& store) {
             ASSERT_NE(store.sf_config(), nullptr);
             EXPECT_EQ(store.sf_config()->exe_path(), "/new");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_store_t store;
        // Attached before the first setter call, or early signals would be lost.
        store_recorder_t recorder(store);
        for (const auto& [revision, config] : row.notifications)
            store.set_config(revision, config);
        EXPECT_EQ(recorder.lines, row.signals);
        for (const auto& [app, revision] : row.revisions)
            EXPECT_EQ(store.config_revision(app), revision) << app_name(app);
        row.check(store);
    }
}

// Each inner list is one set_appinfo call, and the calls of a row add up in one cache.
TEST(Store, ApplicationInformationLeavesOutFrontEndsAndTheSessionsOwnComponents)
{
    using list_t = std::vector<nv::AppInfo>;
    struct row_t {
        const char* name;
        std::vector<list_t> notifications;
        std::vector<std::string> signals;
        std::vector<std::string> cached; // "<app> <pid>", in cache order
    };
    // In the replacement row the pids 1, 2, 3 give three signals, but the cache ends as "Update
    // 3", "CXAgent 2": the third entry takes the first one's slot instead of going to the end.
    const std::vector<row_t> rows{
        {"front ends and own components",
         {{records::appinfo(nv::APP_LINUX_FACE, 1), records::appinfo(nv::APP_CONSOLE_TOOL, 2),
           records::appinfo(nv::APP_GROUPWARE, 3), records::appinfo(nv::APP_MAC_FACE, 4),
           records::appinfo(nv::APP_CXSCAN, 5), records::appinfo(nv::APP_SIFTER, 6),
           records::appinfo(nv::APP_PROBER, 7), records::appinfo(nv::APP_LINUX_GLINT, 8)}},
         {},
         {}},
        {"root information is announced before its entry",
         {{records::appinfo(nv::APP_HUBD, 1, true)}},
         {"root_info", "appinfo HubD 1"},
         {"HubD 1"}},
        {"an entry without root information",
         {{records::appinfo(nv::APP_REFRESHER, 7)}},
         {"appinfo Update 7"},
         {"Update 7"}},
        {"a second entry of one application replaces the first in place",
         {{records::appinfo(nv::APP_REFRESHER, 1), records::appinfo(nv::APP_CXAGENT, 2),
           records::appinfo(nv::APP_REFRESHER, 3)}},
         {"appinfo Update 1", "appinfo CXAgent 2", "appinfo Update 3"},
         {"Update 3", "CXAgent 2"}},
        {"entries stay when later lists leave them out",
         {{records::appinfo(nv::APP_REFRESHER, 1)}, {records::appinfo(nv::APP_WEBD, 2)}},
         {"appinfo Update 1", "appinfo WebD 2"},
         {"Update 1", "WebD 2"}},
        {"an empty list", {{}}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_store_t store;
        store_recorder_t recorder(store);
        for (const auto& list : row.notifications)
            store.set_appinfo({list.begin(), list.end()});
        EXPECT_EQ(recorder.lines, row.signals);
        std::vector<std::string> cached;
        for (const auto& entry : store.appinfo())
            cached.push_back(app_name(entry.app()) + " " + std::to_string(entry.pid()));
        // Order matters here: erasing and appending a replaced entry would fail this comparison.
        EXPECT_EQ(cached, row.cached);
    }
}

// Signals are the only result looked at, so one list per row is enough.
TEST(Store, StatisticsPassFilteredAndAreNotKept)
{
    struct row_t {
        const char* name;
        std::vector<nv::AppStat> list;
        std::vector<std::string> signals;
    };
    // Filtering can empty a record without dropping its signal: root loads of Sifter and Prober
    // alone still give "stat HubD loads". With a root record present, the client count is left as
    // it was, so 2 clients stay 2.
    const std::vector<row_t> rows{
        {"own components",
         {records::stat(nv::APP_SIFTER), records::stat(nv::APP_PROBER), records::stat(nv::APP_LINUX_GLINT)},
         {}},
        {"root load averages keep the network scanners only, in order",
         {records::stat(nv::APP_HUBD, {nv::APP_SIFTER, nv::APP_NET_PROBER, nv::APP_PROBER, nv::APP_LINUX_VXR})},
         {"stat HubD loads NetProber VXR"}},
        {"root load averages of other scanners only",
         {records::stat(nv::APP_HUBD, {nv::APP_SIFTER, nv::APP_PROBER})},
         {"stat HubD loads"}},
        {"network scanner clients are emptied, peers kept",
         {records::stat(nv::APP_NET_PROBER, {}, 3)},
         {"stat NetProber clients 0 peers 1"}},
        {"with both records only the root one is filtered",
         {records::stat(nv::APP_HUBD, {nv::APP_PROBER, nv::APP_NET_PROBER}, 2)},
         {"stat HubD loads NetProber clients 2 peers 1"}},
        {"other statistics pass unchanged, one signal per entry",
         {records::stat(nv::APP_REFRESHER), records::stat(nv::APP_WEBD)},
         {"stat Update", "stat WebD"}},
        {"an empty list", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_store_t store;
        store_recorder_t recorder(store);
        store.set_stat({row.list.begin(), row.list.end()});
        EXPECT_EQ(recorder.lines, row.signals);
    }
}

// One store takes all the calls in turn, so the final comparison also fixes the order across
// different setters.
TEST(Store, OptionMapsIncidentsAndUpdatesAreAnnouncedAsTheyCome)
{
    sn_store_t store;
    store_recorder_t recorder(store);
    EXPECT_FALSE(store.active_map() || store.hardcoded_map() || store.master_map());
    EXPECT_FALSE(store.update_info());

    store.set_lexmaps(records::lexmap("a"), records::lexmap("h"), records::lexmap("m"));
    ASSERT_TRUE(store.active_map() && store.hardcoded_map() && store.master_map());
    // The three maps carry different keys, so swapped arguments would show, here for the master
    // map and in the "lexmaps a h m" line for all three.
    EXPECT_EQ(store.master_map()->option(0).key(), "m");

    const std::vector<nv::NetIncident> incidents{records::incident(nv::APP_NET_PROBER, 1),
                                                 records::incident(nv::APP_TRAPD, 2)};
    store.relay_incidents({incidents.begin(), incidents.end()});
    // An empty incident list is still announced, as the bare "incidents" line, whereas an empty
    // application list sends nothing.
    store.relay_incidents({});

    store.set_update_info(records::update(9));
    // Repeating an equal update is deliberate: it must be announced again, not suppressed as
    // unchanged.
    store.set_update_info(records::update(9));
    ASSERT_TRUE(store.update_info());
    EXPECT_EQ(store.update_info()->next_update_time(), 9u);

    const std::vector<std::string> expected{"lexmaps a h m", "incidents NetProber TrapD", "incidents", "update 9",
                                            "update 9"};
    EXPECT_EQ(recorder.lines, expected);
    // None of the setters above may touch the configuration or application caches.
    EXPECT_TRUE(store.configs().empty());
    EXPECT_TRUE(store.appinfo().empty());
}

} // namespace
