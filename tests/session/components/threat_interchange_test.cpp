// Threats end to end in one process: the stand-in Prober announces history
// records on the session's own connection, the worker reads them from a real
// SQLite file, and the threats leave on a master link whose other end is the
// test. In order; a locked database delays, an unreadable threat is dropped
// while later ones go on; an alarming Prober is renewed at once, then less
// and less often.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "nv_test_files.h"
#include "nv_test_parsec.h"
#include "nv_test_peer.h"
#include "nv_test_threat_db.h"
#include "scan_report.pb.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"
#include "sn_prb_provider.h"
#include "sn_threat_interchange.h"
#include "standin_prober.h"

namespace {

using namespace std::chrono_literals;
using nv_test::blob_t;
using nv_test::history_row_t;
using nv_test::threat_db_t;
using nv_test::threat_row_t;
using master_peer_t = nv_test::peer_t<sn::ForkMessage, sn::MasterMessage>;

// For what should happen; the worker waits on a locked database in steps of
// 100 ms, a renewal comes seconds later.
constexpr auto generous = 10s;

// The threat of history record `id` as added by `add_threat`.
nv::FileThreat expected_threat(int64_t id)
{
    nv::FileThreat threat;
    threat.set_detection_time(static_cast<uint64_t>(id) * 10);
    threat.set_uid(1000);
    nv::FileEvent* event = threat.add_history();
    event->set_event(nv::FileEvent::DETECT);
    event->set_event_time(100);
    event->set_origin(nv::APP_PROBER);
    event->set_origin_pid(42);
    return threat;
}

void add_threat(threat_db_t& db, int64_t id)
{
    threat_row_t threat{id, id * 10};
    threat.owner_uid = int64_t{1000};
    db.add(threat);
    db.add(history_row_t{id, id});
}

std::vector<std::string> lines_with(const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& line : log_lines())
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

struct ThreatInterchange : ::testing::Test {
    void SetUp() override { clear_log_lines(); }
    void TearDown() override
    {
        // The worker before the rest.
        interchange.reset();
        provider.reset();
    }

    // The session's side: master link, provider and interchange.
    void start_session()
    {
        master = sn_master_connector_t::create(master_peer.local(), [](const boost::system::error_code&) {});
        provider = std::make_unique<sn_prb_provider_t>(io, prober.hooks());
        interchange = sn_threat_interchange_t::create(io, *provider, *master);
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = generous)
    {
        return nv_test::run_until(io, done, wait);
    }

    // The threats the master receives next, as text; stops at the first gap
    // of `wait`.
    std::vector<std::string> received(size_t count, std::chrono::milliseconds wait = generous)
    {
        std::vector<std::string> threats;
        while (threats.size() < count) {
            const auto message = master_peer.receive(wait);
            if (!message)
                break;
            threats.push_back(message->threat().ShortDebugString());
        }
        return threats;
    }

    size_t subscriptions() const
    {
        size_t count = 0;
        for (const auto& event : prober.component.events())
            count += event.kind == "crecv" && event.tag() == "SUBSCRIBE_TO_THREATS" ? 1 : 0;
        return count;
    }
    bool wait_subscriptions(size_t count, std::chrono::milliseconds wait = generous)
    {
        return run_until([&] { return subscriptions() >= count; }, wait);
    }

    boost::asio::io_context io;
    nv_test::scratch_dir_t dir;
    threat_db_t db{dir.file("threats.db")};
    nv_test::standin_prober_t prober{io, dir.path()};
    master_peer_t master_peer{io};
    std::shared_ptr<sn_master_connector_t> master;
    std::unique_ptr<sn_prb_provider_t> provider;
    std::shared_ptr<sn_threat_interchange_t> interchange;
};

TEST_F(ThreatInterchange, ForwardsEachAnnouncedThreatInOrder)
{
    for (int64_t id = 1; id <= 20; ++id)
        add_threat(db, id);
    start_session();
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; })) << "the subscription took";

    ASSERT_TRUE(prober.component.cue("notify 1 20"));
    std::vector<std::string> expected;
    for (int64_t id = 1; id <= 20; ++id)
        expected.push_back(expected_threat(id).ShortDebugString());
    EXPECT_EQ(received(20), expected);
    EXPECT_FALSE(master_peer.receive(200ms));
    EXPECT_EQ(subscriptions(), 1u);
    EXPECT_TRUE(lines_with("Error").empty());
}

// The worker waits out the Prober's write lock; a threat that cannot be read
// costs that threat only, and one the reader skips costs nothing else.
TEST_F(ThreatInterchange, ALockedDatabaseDelaysAndAnUnreadableThreatIsDropped)
{
    add_threat(db, 1);
    db.add(threat_row_t{2, 20});
    history_row_t unreadable{2, 2};
    unreadable.scanreport = blob_t{"\xff\xff\xff"};
    db.add(unreadable);
    add_threat(db, 3);
    db.add(threat_row_t{4, 40});
    history_row_t cured{4, 4};
    cured.event = int64_t{2};
    db.add(cured);
    add_threat(db, 5);
    start_session();
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));

    db.lock();
    ASSERT_TRUE(prober.component.cue("notify 1 5"));
    EXPECT_FALSE(master_peer.receive(300ms)) << "nothing while the Prober writes";
    db.unlock();
    EXPECT_EQ(received(3),
              (std::vector<std::string>{expected_threat(1).ShortDebugString(), expected_threat(3).ShortDebugString(),
                                        expected_threat(5).ShortDebugString()}));
    EXPECT_FALSE(master_peer.receive(200ms));
    const auto errors = lines_with("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error: Cannot read threat: history_id=2: ", 0), 0u) << errors[0];
    EXPECT_EQ(lines_with("Skip threat without DETECT event: threat_id=4").size(), 1u);
}

TEST_F(ThreatInterchange, NotificationsBeforeTheSubscriptionTakesAreIgnored)
{
    add_threat(db, 1);
    start_session();
    prober.launch({"threats_db " + db.path(), "subscribe ignore"});
    ASSERT_TRUE(wait_subscriptions(1));
    prc::ServerMessage notification;
    notification.set_tag(prc::ServerMessage::THREATS_NOTIFICATION);
    notification.set_history_id(1);
    ASSERT_TRUE(prober.component.cue(standin_component::client_send_cue(notification)));
    EXPECT_FALSE(master_peer.receive(300ms));
    EXPECT_EQ(prober.unlocked, 0);
}

// The Prober may name its database through a symbolic link.
TEST_F(ThreatInterchange, ADatabaseNamedThroughASymbolicLinkIsRead)
{
    add_threat(db, 1);
    const std::string link = dir.file("link.db");
    boost::filesystem::create_symlink(db.path(), link);
    start_session();
    prober.launch({"threats_db " + link});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));
    ASSERT_TRUE(prober.component.cue("notify 1"));
    EXPECT_EQ(received(1), std::vector<std::string>{expected_threat(1).ShortDebugString()});
    EXPECT_TRUE(lines_with("Error").empty());
}

// One Error line per subscription, none per notification.
TEST_F(ThreatInterchange, ADatabaseThatCannotBeOpenedIsReportedOnce)
{
    start_session();
    prober.launch({"threats_db " + dir.file("missing/threats.db")});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));
    ASSERT_TRUE(prober.component.cue("notify 1 3"));
    EXPECT_FALSE(master_peer.receive(300ms));
    const auto errors = lines_with("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error: Threats database: sqlite3_open_v2: ", 0), 0u) << errors[0];
}

// An alarm drops the reader and renews the subscription: at once the first
// time, then after 1 s, 2 s, ... A subscription that takes starts over.
TEST_F(ThreatInterchange, AnAlarmRenewsAtOnceThenEverLessOften)
{
    add_threat(db, 1);
    start_session();
    prober.launch({"threats_db " + db.path(), "subscribe alarm"});
    ASSERT_TRUE(wait_subscriptions(2)) << "the first alarm is answered at once";
    run_until([] { return false; }, 500ms);
    EXPECT_EQ(subscriptions(), 2u) << "the second waits a second";
    ASSERT_TRUE(wait_subscriptions(3));
    run_until([] { return false; }, 1000ms);
    EXPECT_EQ(subscriptions(), 3u) << "the third waits two";
    ASSERT_TRUE(prober.component.cue("subscribe answer"));
    ASSERT_TRUE(wait_subscriptions(4));
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));
    EXPECT_TRUE(lines_with("Prober threats subscription").empty()) << "alarms without error say nothing";

    // Started over: the next alarm is renewed at once, not four seconds on.
    ASSERT_TRUE(prober.component.cue("alarm 30"));
    ASSERT_TRUE(wait_subscriptions(5, 3s));
    const auto alarms = lines_with("Prober threats subscription");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].rfind("Error: Prober threats subscription: ", 0), 0u) << alarms[0];
    ASSERT_TRUE(prober.component.cue("notify 1"));
    EXPECT_EQ(received(1), std::vector<std::string>{expected_threat(1).ShortDebugString()});
}

// The end of the link drops the reader; the relaunched Prober gets a new
// subscription and its threats go on.
TEST_F(ThreatInterchange, ARelaunchedProberIsSubscribedToAgain)
{
    add_threat(db, 1);
    add_threat(db, 2);
    start_session();
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));
    ASSERT_TRUE(prober.component.cue("notify 1"));
    EXPECT_EQ(received(1), std::vector<std::string>{expected_threat(1).ShortDebugString()});

    prober.kill();
    ASSERT_TRUE(run_until([&] { return provider->state() == sn_prb_provider_t::state_t::idle; }));
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 2; }));
    ASSERT_TRUE(prober.component.cue("notify 2"));
    EXPECT_EQ(received(1), std::vector<std::string>{expected_threat(2).ShortDebugString()});
}

// Announcements that wait behind a locked database are read once each,
// however often the Prober repeats them, in history order after the one
// already being read.
TEST_F(ThreatInterchange, RepeatedAnnouncementsBehindALockedDatabaseAreReadOnce)
{
    for (int64_t id = 1; id <= 6; ++id)
        add_threat(db, id);
    start_session();
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));

    db.lock();
    for (const char* cue : {"notify 6", "notify 1 5", "notify 1 5"})
        ASSERT_TRUE(prober.component.cue(cue));
    ASSERT_TRUE(run_until([&] { return lines_with("Prober --> THREATS_NOTIFICATION").size() == 11; }));
    db.unlock();
    std::vector<std::string> expected{expected_threat(6).ShortDebugString()};
    for (int64_t id = 1; id <= 5; ++id)
        expected.push_back(expected_threat(id).ShortDebugString());
    EXPECT_EQ(received(6), expected);
    EXPECT_FALSE(master_peer.receive(300ms));
}

// Threats whose rows are as large as the link allows, or larger than a
// threat can be, do not end the session: a value beyond the byte limit in a
// threat's own row drops that threat, a history beyond them is cut,
// and whatever reaches the master stays within the limits.
TEST_F(ThreatInterchange, ThreatsBeyondTheLimitsStayWithinThem)
{
    const sn_threat_limits_t limits;
    constexpr size_t link_maximum = 64 * 1024 * 1024;
    threat_row_t huge{1, 10};
    huge.owner_user = std::string(link_maximum, 'o');
    db.add(huge);
    db.add(history_row_t{1, 1});
    // A DETECT and five CUREs with a report of 1 MiB each: three fit.
    db.add(threat_row_t{2, 20});
    for (int64_t id = 2; id <= 7; ++id) {
        history_row_t record{id, 2, int64_t{id == 2 ? 1 : 2}};
        record.scanreport = nv_test::scan_report(std::string(1024 * 1024, 'r'));
        db.add(record);
    }
    // More records than a threat keeps.
    db.add(threat_row_t{3, 30});
    db.exec("BEGIN");
    for (int64_t id = 100; id < 100 + 2 * limits.events; ++id)
        db.add(history_row_t{id, 3});
    db.exec("COMMIT");
    add_threat(db, 1000);
    start_session();
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));

    for (const char* cue : {"notify 1 2", "notify 100", "notify 1000"})
        ASSERT_TRUE(prober.component.cue(cue));
    std::vector<nv::FileThreat> threats;
    while (threats.size() < 3) {
        const auto message = master_peer.receive(generous);
        ASSERT_TRUE(message);
        EXPECT_LE(message->ByteSizeLong(), static_cast<size_t>(limits.bytes) + 16);
        threats.push_back(message->threat());
    }
    EXPECT_EQ(threats[0].detection_time(), 20u);
    EXPECT_EQ(threats[0].history_size(), 3);
    EXPECT_EQ(threats[1].detection_time(), 30u);
    EXPECT_EQ(threats[1].history_size(), limits.events);
    EXPECT_EQ(threats[2].ShortDebugString(), expected_threat(1000).ShortDebugString());
    EXPECT_TRUE(lines_with("Error").empty());
    EXPECT_EQ(lines_with("Skip threat beyond the limits"),
              std::vector<std::string>{"Warning: Skip threat beyond the limits: history_id=1"});
    EXPECT_EQ(lines_with("Skip threat history beyond the limits").size(), 2u);
}

// A detection whose scan report is beyond what one threat may hold reaches
// the master all the same, with the events after it: a report beyond the
// byte limit, which is not even loaded, without it; one within it, which
// leaves the threat no room, cut to the room there is, and still whole.
TEST_F(ThreatInterchange, ADetectionBeyondTheLimitsReachesTheMaster)
{
    const sn_threat_limits_t limits;
    const auto quarantined = [&](int64_t history_id, int64_t threat_id) {
        history_row_t quarantine{history_id, threat_id, int64_t{3}};
        quarantine.neutralized = int64_t{1};
        db.add(quarantine);
    };
    db.add(threat_row_t{1, 10});
    history_row_t huge{1, 1};
    huge.scanreport = nv_test::scan_report(std::string(5 * 1024 * 1024, 'r'));
    db.add(huge);
    quarantined(2, 1);

    // An archive's listing that fills the byte limit, and an owner whose
    // name leaves no room for it.
    nv::ScanReport archive;
    archive.set_object("/home/user/archive.zip");
    nv::ScanReport item;
    item.set_object(std::string(1000, 'i'));
    const size_t item_size = item.ByteSizeLong() + 4;
    while (archive.ByteSizeLong() + item_size <= static_cast<size_t>(limits.bytes))
        *archive.add_item() = item;
    threat_row_t owned{2, 20};
    owned.owner_user = std::string(2000, 'o');
    db.add(owned);
    history_row_t listed{3, 2};
    listed.scanreport = blob_t{archive.SerializeAsString()};
    db.add(listed);
    quarantined(4, 2);
    start_session();
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));

    ASSERT_TRUE(prober.component.cue("notify 2"));
    ASSERT_TRUE(prober.component.cue("notify 4"));
    std::vector<nv::FileThreat> threats;
    while (threats.size() < 2) {
        const auto message = master_peer.receive(generous);
        ASSERT_TRUE(message);
        ASSERT_TRUE(message->threat().IsInitialized());
        EXPECT_LE(message->threat().ByteSizeLong(), static_cast<size_t>(limits.bytes));
        threats.push_back(message->threat());
    }
    for (const auto& threat : threats) {
        ASSERT_EQ(threat.history_size(), 2);
        EXPECT_EQ(threat.history(0).event(), nv::FileEvent::DETECT);
        EXPECT_EQ(threat.history(1).event(), nv::FileEvent::QUARANTINE);
        EXPECT_TRUE(threat.history(1).neutralized());
    }
    EXPECT_EQ(threats[0].detection_time(), 10u);
    EXPECT_FALSE(threats[0].history(0).has_report());
    EXPECT_EQ(threats[1].detection_time(), 20u);
    const nv::ScanReport& cut = threats[1].history(0).report();
    EXPECT_EQ(cut.object(), archive.object());
    EXPECT_GT(cut.item_size(), 0);
    EXPECT_LT(cut.item_size(), archive.item_size());
    EXPECT_EQ(cut.item(cut.item_size() - 1).object(), item.object());
    EXPECT_EQ(lines_with("Warning"),
              (std::vector<std::string>{"Warning: Leave out scanreport of DETECT event beyond the limits: history_id=1",
                                        "Warning: Cut scanreport of DETECT event to the limits: history_id=3"}));
    EXPECT_TRUE(lines_with("Error").empty());
}

// A history that never ends (a view over a recursion without end, which the
// query must sort whole) holds the reader only up to the work limit: each
// announcement ends in an Error line, and the reader goes on.
TEST_F(ThreatInterchange, AHistoryThatNeverEndsDoesNotHoldTheReader)
{
    add_threat(db, 1);
    db.exec("DROP TABLE history");
    db.exec("CREATE VIEW history AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
            "SELECT i AS history_id, 1 AS threat_id, 1 AS event, i AS moment, 3 AS origin, 0 AS origin_pid, "
            "NULL AS error_code, NULL AS error_what, NULL AS scanreport, NULL AS neutralized FROM n");
    start_session();
    prober.launch({"threats_db " + db.path()});
    ASSERT_TRUE(run_until([&] { return prober.unlocked == 1; }));

    // The work limit takes about 3 s of one core, and far longer on a
    // loaded machine under a sanitizer: this only bounds a hang.
    constexpr auto work_wait = 240s;
    for (const auto& [cue, lines] : {std::pair{"notify 1", 1u}, std::pair{"notify 5", 2u}}) {
        SCOPED_TRACE(cue);
        ASSERT_TRUE(prober.component.cue(cue));
        ASSERT_TRUE(run_until([&, lines = lines] { return lines_with("Error").size() == lines; }, work_wait));
        EXPECT_EQ(lines_with("Error").back(), std::string("Error: Cannot read threat: history_id=") + (cue + 7) +
                                                  ": sqlite3_step: work limit reached: interrupted [sqlite:9]");
    }
    EXPECT_FALSE(master_peer.receive(100ms));
}

} // namespace
