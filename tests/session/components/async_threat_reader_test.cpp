// The threat reader on its worker thread: threats come back on the main
// event loop in the order asked, a record that cannot be read costs only
// that threat, a database that cannot be opened is reported once, and
// destruction ends a read that waits on a locked database at once.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "nv_test_peer.h"
#include "parsec_fixture.h"
#include "sn_async_threat_reader.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"
#include "threat_db.h"

namespace {

using namespace std::chrono_literals;
using nv_test::blob_t;
using nv_test::history_row_t;
using nv_test::threat_db_t;
using nv_test::threat_row_t;

// For what should happen: the reader waits in steps of 100 ms.
constexpr auto generous = 10s;

// Records on which thread it goes: callbacks are released on the main loop.
struct release_probe_t {
    explicit release_probe_t(std::vector<std::thread::id>& where) : released(where) {}
    ~release_probe_t() { released.push_back(std::this_thread::get_id()); }
    std::vector<std::thread::id>& released;
};

struct AsyncThreatReader : ::testing::Test {
    void SetUp() override { clear_log_lines(); }

    // Runs the main loop until `done` holds or the wait ends.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = generous)
    {
        return nv_test::run_until(io, done, wait, 10ms);
    }
    void settle(std::chrono::milliseconds wait)
    {
        run_until([] { return false; }, wait);
    }

    // Threats 1..n, one DETECT record each, history id = threat id, detected
    // at id * 10.
    void add_threats(threat_db_t& db, int64_t first, int64_t last)
    {
        for (int64_t id = first; id <= last; ++id) {
            db.add(threat_row_t{id, id * 10});
            db.add(history_row_t{id, id});
        }
    }

    sn_async_threat_reader_t::error_callback_t record_errors()
    {
        return [this](std::exception_ptr e) {
            errors.push_back(cf_exception_ptr_text(e));
            error_threads.push_back(std::this_thread::get_id());
        };
    }

    // Asks for `id`; the answer's detection time lands in `times`.
    void ask(sn_async_threat_reader_t& reader, int64_t id)
    {
        reader.get_threat(id, [this](nv::FileThreat threat) {
            times.push_back(threat.detection_time());
            callback_threads.push_back(std::this_thread::get_id());
        });
    }

    // Before the loop, whose queued handlers may still hold probes.
    std::vector<std::thread::id> released;
    boost::asio::io_context io;
    scratch_dir_t dir;
    std::string path = dir.file("threats.db");
    std::vector<uint64_t> times;
    std::vector<std::thread::id> callback_threads;
    std::vector<std::string> errors;
    std::vector<std::thread::id> error_threads;
    const std::thread::id main_thread = std::this_thread::get_id();
};

TEST_F(AsyncThreatReader, AnswersInOrderOnTheMainLoopAndSkipsWhatItCannotUse)
{
    threat_db_t db(path);
    add_threats(db, 1, 40);
    // Threat 41 has no DETECT event; 42's report does not parse.
    db.add(threat_row_t{41});
    db.add(history_row_t{41, 41, int64_t{2}});
    db.add(threat_row_t{42});
    history_row_t bad{42, 42};
    bad.scanreport = blob_t{"\xff\xff"};
    db.add(bad);

    {
        sn_async_threat_reader_t reader(io, path, record_errors());
        std::vector<uint64_t> expected;
        for (int64_t id = 1; id <= 40; ++id) {
            ask(reader, id);
            expected.push_back(static_cast<uint64_t>(id) * 10);
            if (id == 20) {
                for (const int64_t skipped : {41, 42, 99}) {
                    auto probe = std::make_shared<release_probe_t>(released);
                    reader.get_threat(skipped, [probe](nv::FileThreat) { ADD_FAILURE() << "answered"; });
                }
            }
        }
        ASSERT_TRUE(run_until([&] { return times.size() == expected.size() && released.size() == 3; }));
        EXPECT_EQ(times, expected);
        EXPECT_EQ(callback_threads, std::vector<std::thread::id>(expected.size(), main_thread));
        EXPECT_EQ(released, std::vector<std::thread::id>(3, main_thread));
    }
    EXPECT_TRUE(errors.empty());
    const std::vector<std::string> log{"Warning: Skip threat without DETECT event: threat_id=41",
                                       "Error: Cannot read threat: history_id=42: Cannot parse scanreport"};
    EXPECT_EQ(log_lines(), log);
}

// A database error on one record is logged with its history id and drops
// that threat; the reader serves the next notification.
TEST_F(AsyncThreatReader, GoesOnAfterADatabaseErrorOnOneRecord)
{
    threat_db_t db(path);
    add_threats(db, 1, 1);
    sn_async_threat_reader_t reader(io, path, record_errors());
    ask(reader, 1);
    ASSERT_TRUE(run_until([&] { return times.size() == 1; }));

    db.exec("DROP TABLE history");
    auto probe = std::make_shared<release_probe_t>(released);
    reader.get_threat(1, [probe](nv::FileThreat) { ADD_FAILURE() << "answered"; });
    probe.reset();
    ASSERT_TRUE(run_until([&] { return released.size() == 1; }));
    const std::vector<std::string> log{
        "Error: Cannot read threat: history_id=1: sqlite3_step: SQL logic error [sqlite:1]"};
    EXPECT_EQ(log_lines(), log);

    db.exec("CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, event INTEGER, "
            "moment INTEGER, origin INTEGER, origin_pid INTEGER, error_code INTEGER, error_what TEXT, "
            "scanreport BLOB, neutralized INTEGER)");
    add_threats(db, 2, 2);
    ask(reader, 2);
    ASSERT_TRUE(run_until([&] { return times.size() == 2; }));
    EXPECT_EQ(times, (std::vector<uint64_t>{10, 20}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(AsyncThreatReader, ADatabaseThatCannotBeOpenedIsReportedOnceOnTheMainLoop)
{
    const std::string missing = dir.file("missing.db");
    sn_async_threat_reader_t reader(io, missing, record_errors());
    ask(reader, 1);
    ask(reader, 2);
    ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
    settle(200ms);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "sqlite3_open_v2: unable to open database file [sqlite:14]: " + cf_quote_path(missing));
    EXPECT_EQ(error_threads, std::vector<std::thread::id>{main_thread});
    EXPECT_TRUE(times.empty());
}

TEST_F(AsyncThreatReader, ALockedDatabaseDelaysTheAnswerUntilTheLockGoes)
{
    threat_db_t db(path);
    add_threats(db, 1, 2);
    for (const bool locked_at_open : {true, false}) {
        SCOPED_TRACE(locked_at_open ? "locked when opened" : "locked when read");
        times.clear();
        if (locked_at_open)
            db.lock();
        sn_async_threat_reader_t reader(io, path, record_errors());
        if (!locked_at_open) {
            ask(reader, 1);
            ASSERT_TRUE(run_until([&] { return times.size() == 1; }));
            db.lock();
        }
        ask(reader, 2);
        settle(300ms);
        EXPECT_EQ(times.size(), locked_at_open ? 0u : 1u);
        db.unlock();
        ASSERT_TRUE(run_until([&] { return !times.empty() && times.back() == 20; }));
    }
    EXPECT_TRUE(errors.empty());
}

// A database locked for good must not hang the session's shutdown: the
// reader's destruction ends the wait, wherever the worker waits, and
// nothing is reported for the read it ended.
TEST_F(AsyncThreatReader, DestructionEndsAWaitOnALockedDatabase)
{
    threat_db_t db(path);
    add_threats(db, 1, 2);
    for (const bool locked_at_open : {true, false}) {
        SCOPED_TRACE(locked_at_open ? "waiting to open" : "waiting to read");
        clear_log_lines();
        auto reader = std::make_unique<sn_async_threat_reader_t>(io, path, record_errors());
        if (!locked_at_open) {
            ask(*reader, 1);
            ASSERT_TRUE(run_until([&] { return times.size() == 1; }));
        }
        times.clear();
        db.lock();
        ask(*reader, 2);
        ask(*reader, 2);
        settle(200ms);
        auto destroyed = std::async(std::launch::async, [&] { reader.reset(); });
        const bool ended = destroyed.wait_for(generous) == std::future_status::ready;
        db.unlock();
        destroyed.wait();
        EXPECT_TRUE(ended);
        settle(100ms);
        EXPECT_TRUE(times.empty());
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(log_lines(), std::vector<std::string>{});
    }
}

// What the session does with the answers: each threat goes to the master on
// the master link, in the order of the notifications.
TEST_F(AsyncThreatReader, ThreatsReachTheMasterLinkInOrder)
{
    threat_db_t db(path);
    add_threats(db, 1, 5);
    nv_test::peer_t<sn::ForkMessage, sn::MasterMessage> master(io);
    std::vector<boost::system::error_code> link_errors;
    auto link = sn_master_connector_t::create(master.local(),
                                              [&](const boost::system::error_code& ec) { link_errors.push_back(ec); });
    sn_async_threat_reader_t reader(io, path, record_errors());
    for (const int64_t id : {3, 1, 5, 2, 4})
        reader.get_threat(id, [link](nv::FileThreat threat) {
            if (link->is_open())
                link->send_threat(std::move(threat));
        });
    for (const uint64_t expected : {30, 10, 50, 20, 40}) {
        const auto message = master.receive();
        ASSERT_TRUE(message);
        ASSERT_TRUE(message->has_threat());
        EXPECT_EQ(message->threat().detection_time(), expected);
        EXPECT_EQ(message->threat().history_size(), 1);
    }
    EXPECT_TRUE(link_errors.empty());
}

} // namespace
