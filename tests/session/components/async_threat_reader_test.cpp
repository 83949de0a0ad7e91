// The threat reader on its worker thread: threats come back on the main
// event loop in history order, each waiting record once, a record that
// cannot be read costs only that threat, a database that cannot be opened is
// reported once, the ids that wait on a busy or failed reader hold no memory
// per announcement, and destruction ends a read that waits on a locked
// database at once, or leaves behind a worker stuck in a system call.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "nv_test_parsec.h"
#include "nv_test_peer.h"
#include "nv_test_process.h"
#include "nv_test_threat_db.h"
#include "sn_async_threat_reader.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"

namespace {

using namespace std::chrono_literals;
using nv_test::blob_t;
using nv_test::history_row_t;
using nv_test::release_fifo;
using nv_test::threat_db_t;
using nv_test::threat_row_t;

// For what should happen: the reader waits in steps of 100 ms.
constexpr auto generous = 10s;

// ThreadSanitizer starts a thread of its own with the process's first new
// one, so counts of the process's threads do not hold under it; the tests
// that count them run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool threads_countable = false;
#else
constexpr bool threads_countable = true;
#endif

// The threads of this process.
std::set<std::string> threads()
{
    std::set<std::string> tids;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return tids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            tids.insert(entry->d_name);
    }
    ::closedir(dir);
    return tids;
}

// Whether thread `tid` sleeps inside open(2), as on a FIFO without writer.
bool sleeps_in_open(const std::string& tid)
{
    const std::string task = "/proc/self/task/" + tid;
    long call = -1;
    std::ifstream(task + "/syscall") >> call;
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    const auto state = stat.rfind(") ");
    return call == SYS_openat && state != std::string::npos && stat.compare(state + 2, 1, "S") == 0;
}

// A thread that `before` does not hold and that sleeps inside open(2); ""
// when there is none.
std::string stuck_thread(const std::set<std::string>& before)
{
    for (const auto& tid : threads()) {
        if (!before.count(tid) && sleeps_in_open(tid))
            return tid;
    }
    return {};
}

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

    // Threats first..last, one DETECT record each, history id = threat id,
    // detected at id * 10; with a scan report of `report` bytes, if any.
    void add_threats(threat_db_t& db, int64_t first, int64_t last, size_t report = 0)
    {
        for (int64_t id = first; id <= last; ++id) {
            db.add(threat_row_t{id, id * 10});
            history_row_t detect{id, id};
            if (report)
                detect.scanreport = nv_test::scan_report(std::string(report, 'r'));
            db.add(detect);
        }
    }

    // A database of threats 1..`count` and `later`, if any, whose history
    // spans pages, as the Prober keeps it, and one of whose pages, that of
    // record `damaged_id`, is damaged. Returns the ids of the records on
    // that page.
    std::vector<int64_t> damaged_db(int64_t count, size_t report, int64_t damaged_id, int64_t later = 0)
    {
        threat_db_t db(path);
        // The Prober looks up a threat's history by its threat id, so that
        // one threat's read touches only its own records' pages.
        db.exec("CREATE INDEX history_threat ON history (threat_id)");
        db.exec("BEGIN");
        add_threats(db, 1, count, report);
        if (later)
            add_threats(db, later, later, report);
        db.exec("COMMIT");
        return db.damage_history_page(damaged_id);
    }

    // The log lines that hold `text`.
    static std::vector<std::string> lines_with(const std::string& text)
    {
        std::vector<std::string> found;
        for (const auto& line : log_lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // A reader on the fixture's loop whose answers land in `times`, their
    // detection times, and whose errors land in `errors`.
    std::unique_ptr<sn_async_threat_reader_t> make_reader(const std::string& db_path,
                                                          const sn_threat_limits_t& limits = sn_threat_limits_t())
    {
        return std::make_unique<sn_async_threat_reader_t>(
            io, db_path,
            [this](nv::FileThreat threat) {
                times.push_back(threat.detection_time());
                callback_threads.push_back(std::this_thread::get_id());
            },
            [this](std::exception_ptr e) {
                errors.push_back(cf_exception_ptr_text(e));
                error_threads.push_back(std::this_thread::get_id());
            },
            limits);
    }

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
        auto reader = make_reader(path);
        std::vector<uint64_t> expected;
        for (int64_t id = 1; id <= 40; ++id) {
            reader->get_threat(id);
            expected.push_back(static_cast<uint64_t>(id) * 10);
            if (id == 20) {
                for (const int64_t skipped : {41, 42, 99})
                    reader->get_threat(skipped);
            }
        }
        ASSERT_TRUE(run_until([&] { return log_lines().size() == 2; }));
        settle(100ms);
        EXPECT_EQ(times, expected);
        EXPECT_EQ(callback_threads, std::vector<std::thread::id>(expected.size(), main_thread));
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
    auto reader = make_reader(path);
    reader->get_threat(1);
    ASSERT_TRUE(run_until([&] { return times.size() == 1; }));

    db.exec("DROP TABLE history");
    reader->get_threat(1);
    ASSERT_TRUE(run_until([&] { return !log_lines().empty(); }));
    const std::vector<std::string> log{
        "Error: Cannot read threat: history_id=1: sqlite3_step: SQL logic error [sqlite:1]"};
    EXPECT_EQ(log_lines(), log);

    db.exec("CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, event INTEGER, "
            "moment INTEGER, origin INTEGER, origin_pid INTEGER, error_code INTEGER, error_what TEXT, "
            "scanreport BLOB, neutralized INTEGER)");
    add_threats(db, 2, 2);
    reader->get_threat(2);
    ASSERT_TRUE(run_until([&] { return times.size() == 2; }));
    EXPECT_EQ(times, (std::vector<uint64_t>{10, 20}));
    EXPECT_TRUE(errors.empty());
}

// Reported once on the main loop, without blocking on what the path names,
// and the reader goes at once.
TEST_F(AsyncThreatReader, ADatabaseThatCannotBeOpenedIsReportedOnceOnTheMainLoop)
{
    const std::string missing = dir.file("missing.db");
    const std::string fifo = dir.file("fifo.db");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link.db");
    boost::filesystem::create_symlink("fifo.db", link);
    struct row_t {
        const char* name;
        std::string path;
        std::string error;
    };
    const row_t rows[] = {
        {"missing", missing, "sqlite3_open_v2: unable to open database file [sqlite:14]: " + cf_quote_path(missing)},
        {"a FIFO", fifo,
         "sqlite3_open_v2: not a regular file: unable to open database file [sqlite:14]: " + cf_quote_path(fifo)},
        {"a FIFO through a symbolic link", link,
         "sqlite3_open_v2: not a regular file: unable to open database file [sqlite:14]: " + cf_quote_path(link)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        errors.clear();
        error_threads.clear();
        auto reader = make_reader(row.path);
        reader->get_threat(1);
        reader->get_threat(2);
        const bool reported = run_until([&] { return !errors.empty(); });
        if (!reported)
            release_fifo(fifo);
        ASSERT_TRUE(reported);
        settle(200ms);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], row.error);
        EXPECT_EQ(error_threads, std::vector<std::thread::id>{main_thread});
        EXPECT_TRUE(times.empty());
        auto destroyed = std::async(std::launch::async, [&] { reader.reset(); });
        EXPECT_EQ(destroyed.wait_for(generous), std::future_status::ready);
    }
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
        auto reader = make_reader(path);
        if (!locked_at_open) {
            reader->get_threat(1);
            ASSERT_TRUE(run_until([&] { return times.size() == 1; }));
            db.lock();
        }
        reader->get_threat(2);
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
        auto reader = make_reader(path);
        if (!locked_at_open) {
            reader->get_threat(1);
            ASSERT_TRUE(run_until([&] { return times.size() == 1; }));
        }
        times.clear();
        db.lock();
        reader->get_threat(2);
        reader->get_threat(2);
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
// the master link. Ids that wait are read in history order, each once
// however often announced; the one already being read goes first.
TEST_F(AsyncThreatReader, ThreatsReachTheMasterLinkInHistoryOrderEachOnce)
{
    threat_db_t db(path);
    add_threats(db, 1, 5);
    nv_test::peer_t<sn::ForkMessage, sn::MasterMessage> master(io);
    std::vector<boost::system::error_code> link_errors;
    auto link = sn_master_connector_t::create(master.local(),
                                              [&](const boost::system::error_code& ec) { link_errors.push_back(ec); });
    sn_async_threat_reader_t reader(
        io, path,
        [link](nv::FileThreat threat) {
            if (link->is_open())
                link->send_threat(std::move(threat));
        },
        [](std::exception_ptr) { ADD_FAILURE() << "error"; });
    db.lock();
    for (const int64_t id : {3, 1, 5, 2, 4, 1, 5, 2, 4, 4})
        reader.get_threat(id);
    db.unlock();
    for (const uint64_t expected : {30, 10, 20, 40, 50}) {
        const auto message = master.receive();
        ASSERT_TRUE(message);
        ASSERT_TRUE(message->has_threat());
        EXPECT_EQ(message->threat().detection_time(), expected);
        EXPECT_EQ(message->threat().history_size(), 1);
    }
    EXPECT_FALSE(master.receive(200ms));
    EXPECT_TRUE(link_errors.empty());
}

// A run of announcements whose records partly exist: each existing one is
// read once, in order; the ids between cost nothing, up to the ends of the
// id range.
TEST_F(AsyncThreatReader, ARangeOfAnnouncementsReadsTheRecordsThatExist)
{
    threat_db_t db(path);
    for (const int64_t id : {2, 3, 7, 100, 101})
        add_threats(db, id, id);
    auto reader = make_reader(path);
    db.lock();
    reader->get_threat(1);
    for (int64_t id = 1000; id >= 2; --id)
        reader->get_threat(id);
    // And runs at both ends of the id range.
    constexpr auto least = std::numeric_limits<int64_t>::min();
    constexpr auto greatest = std::numeric_limits<int64_t>::max();
    for (const int64_t id : {greatest - 1, greatest, least, least + 1})
        reader->get_threat(id);
    db.unlock();
    ASSERT_TRUE(run_until([&] { return times.size() == 5; }));
    settle(200ms);
    EXPECT_EQ(times, (std::vector<uint64_t>{20, 30, 70, 1000, 1010}));
    EXPECT_TRUE(log_lines().empty());
}

// A run longer than a batch is read batch by batch, the worker a batch
// ahead of the main loop, each record once and in order; so is one whose
// threats fill a batch's bytes after a few records.
TEST_F(AsyncThreatReader, ALongRunIsReadBatchByBatchInOrder)
{
    constexpr int64_t count = 5 * sn_async_threat_reader_t::batch_records + 7;
    threat_db_t db(path);
    db.exec("BEGIN");
    for (int64_t id = 1; id <= count; ++id) {
        db.add(threat_row_t{id, id * 10});
        history_row_t detect{id, id};
        detect.scanreport = nv_test::scan_report(std::string(300, 'r'));
        db.add(detect);
    }
    db.exec("COMMIT");
    sn_threat_limits_t small_batches;
    small_batches.bytes = 1000;
    std::vector<uint64_t> expected;
    for (int64_t id = 1; id <= count; ++id)
        expected.push_back(static_cast<uint64_t>(id) * 10);
    for (const auto& limits : {sn_threat_limits_t(), small_batches}) {
        SCOPED_TRACE(limits.bytes);
        times.clear();
        auto reader = make_reader(path, limits);
        db.lock();
        for (int64_t id = 1; id <= count; ++id)
            reader->get_threat(id);
        db.unlock();
        ASSERT_TRUE(run_until([&] { return times.size() == expected.size(); }));
        settle(100ms);
        EXPECT_EQ(times, expected);
    }
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(log_lines().empty());
}

// A listing that fails mid-range, on a damaged page, costs only the records
// that cannot be read: the ids of its batch are read one by one, each
// failure logged with its id, and the range goes on past the damage.
TEST_F(AsyncThreatReader, AListingThatFailsMidRangeCostsOnlyTheRecordsItCannotRead)
{
    // Records of some 80 bytes: fewer on a page than a batch holds.
    constexpr int64_t count = 400;
    const std::vector<int64_t> damaged = damaged_db(count, 60, count / 2);
    ASSERT_GT(damaged.size(), 1u);
    ASSERT_LT(damaged.size(), sn_async_threat_reader_t::batch_records);
    std::vector<uint64_t> expected;
    for (int64_t id = 1; id <= count; ++id) {
        if (std::find(damaged.begin(), damaged.end(), id) == damaged.end())
            expected.push_back(static_cast<uint64_t>(id) * 10);
    }

    // Asked for while the first is read, the rest wait as one range.
    auto reader = make_reader(path);
    for (int64_t id = 1; id <= count; ++id)
        reader->get_threat(id);
    ASSERT_TRUE(run_until([&] { return times.size() == expected.size(); }));
    settle(200ms);
    EXPECT_EQ(times, expected);
    EXPECT_FALSE(lines_with("Warning: Cannot list threats, reading them one by one: history_id=").empty());
    std::vector<std::string> unreadable;
    for (const int64_t id : damaged)
        unreadable.push_back("Error: Cannot read threat: history_id=" + std::to_string(id) +
                             ": sqlite3_step: database disk image is malformed [sqlite:11]");
    EXPECT_EQ(lines_with("Cannot read threat"), unreadable);
    EXPECT_TRUE(errors.empty());
}

// Where the listing fails and the ids read one by one give nothing (a
// damage wider than a batch, or ids that are not there), the rest of the
// range waits for the next notification instead of keeping the worker
// going: each notification moves it on by a batch, later records are
// served meanwhile, and in the end every readable record arrives once.
TEST_F(AsyncThreatReader, ARangeThatCannotBeListedWaitsForTheNextNotification)
{
    // Records of some 20 bytes: the damaged page holds more than two batches.
    constexpr int64_t count = 600;
    constexpr int64_t later = 5000;
    const std::vector<int64_t> damaged = damaged_db(count, 0, 1, later);
    ASSERT_GT(damaged.size(), 2 * sn_async_threat_reader_t::batch_records);
    ASSERT_LT(damaged.back(), count);
    std::vector<uint64_t> readable;
    for (int64_t id = damaged.back() + 1; id <= count; ++id)
        readable.push_back(static_cast<uint64_t>(id) * 10);

    auto reader = make_reader(path);
    for (int64_t id = 1; id <= count; ++id)
        reader->get_threat(id);
    // Record 1 alone, then the listing of 2..600 and its batch one by one.
    const size_t first_round = 1 + sn_async_threat_reader_t::batch_records;
    ASSERT_TRUE(run_until([&] { return lines_with("Cannot read threat").size() == first_round; }));
    settle(300ms);
    EXPECT_TRUE(times.empty());
    EXPECT_EQ(lines_with("Cannot list threats").size(), 1u);
    EXPECT_EQ(lines_with("Cannot read threat").size(), first_round) << "the worker walks on";

    // Each notification of a later record moves the range on by a batch at
    // most, and the later record is served, after what the range gave.
    for (int round = 1; times.size() < readable.size() && round < 20; ++round) {
        SCOPED_TRACE(round);
        const size_t lists = lines_with("Cannot list threats").size();
        const size_t failed = lines_with("Cannot read threat").size();
        reader->get_threat(later);
        ASSERT_TRUE(run_until([&] { return !times.empty() && times.back() == later * 10; }));
        settle(100ms);
        EXPECT_LE(lines_with("Cannot list threats").size(), lists + 1);
        EXPECT_LE(lines_with("Cannot read threat").size(), failed + sn_async_threat_reader_t::batch_records);
        times.pop_back();
    }
    EXPECT_EQ(times, readable);
    EXPECT_EQ(lines_with("Cannot read threat").size(), damaged.size());
    EXPECT_TRUE(errors.empty());
}

// 300 000 announcements to a reader held up by a locked database, or to one
// whose database could not be opened, hold no memory of their own: the
// waiting ids coalesce, and a failed reader drops them at once.
TEST_F(AsyncThreatReader, WaitingAnnouncementsHoldNoMemoryPerAnnouncement)
{
    constexpr int64_t announcements = 300000;
    // Queued one by one they took 100 to 300 bytes each: 30 MB or more.
    constexpr size_t ceiling = 4 * 1024 * 1024;
    threat_db_t db(path);
    add_threats(db, 1, 5);
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "held up by a lock" : "failed to open");
        times.clear();
        auto reader = make_reader(locked ? path : dir.file("missing.db"));
        if (locked) {
            db.lock();
            reader->get_threat(1);
        } else {
            ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
        }
        const size_t before = static_cast<size_t>(nv_test::heap_in_use());
        for (int64_t i = 0; i < announcements; ++i)
            reader->get_threat(i % 7 + 1);
        const size_t after = static_cast<size_t>(nv_test::heap_in_use());
        EXPECT_LT(after, before + ceiling);
        if (locked) {
            db.unlock();
            ASSERT_TRUE(run_until([&] { return times.size() == 6; }));
            settle(200ms);
            EXPECT_EQ(times, (std::vector<uint64_t>{10, 10, 20, 30, 40, 50}));
        } else {
            settle(200ms);
            EXPECT_TRUE(times.empty());
            EXPECT_EQ(errors.size(), 1u);
        }
    }
}

// A worker stuck in a system call that no stop request reaches (here SQLite
// opening a journal that is a FIFO) is left behind after the destructor's
// wait, with an Error line. When it wakes, later, with the main loop gone,
// it ends on its own and touches nothing of its former owner or that loop.
TEST_F(AsyncThreatReader, AWorkerStuckInASystemCallIsLeftBehind)
{
    {
        threat_db_t db(path);
        add_threats(db, 1, 1);
    }
    const std::string journal = path + "-journal";
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    const auto before = threads();
    auto main_loop = std::make_unique<boost::asio::io_context>();
    auto reader = std::make_unique<sn_async_threat_reader_t>(
        *main_loop, path, [](nv::FileThreat) { ADD_FAILURE() << "answered"; },
        [](std::exception_ptr) { ADD_FAILURE() << "error"; });
    reader->get_threat(1);
    std::string worker;
    ASSERT_TRUE(nv_test::run_until(
        *main_loop, [&] { return !(worker = stuck_thread(before)).empty(); }, generous));

    auto destroyed = std::async(std::launch::async, [&] { reader.reset(); });
    const bool prompt = destroyed.wait_for(sn_async_threat_reader_t::stop_wait + generous) == std::future_status::ready;
    if (!prompt)
        release_fifo(journal);
    destroyed.wait();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Error: Threats database: the reader did not end within 2 s "
                                                    "and is left to end on its own"});
    EXPECT_TRUE(threads().count(worker)) << "still stuck";

    main_loop.reset();
    release_fifo(journal);
    const auto gone = [&] { return !threads().count(worker); };
    boost::asio::io_context idle;
    EXPECT_TRUE(nv_test::run_until(idle, gone, generous));
    EXPECT_EQ(log_lines().size(), 1u);
}

// Workers left behind are bounded in number: with as many stuck, a new
// reader starts none and reports it as a database that cannot be opened,
// without a wait; once they end, readers start again.
TEST_F(AsyncThreatReader, SoManyWorkersAtMostAreLeftBehind)
{
    if (!threads_countable)
        GTEST_SKIP() << "the sanitizer keeps a thread of its own";
    {
        threat_db_t db(path);
        add_threats(db, 1, 1);
    }
    const std::string journal = path + "-journal";
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    const auto before = threads();
    for (int n = 0; n < sn_async_threat_reader_t::max_left_behind; ++n) {
        SCOPED_TRACE(n);
        const auto running = threads();
        auto reader = make_reader(path);
        reader->get_threat(1);
        const bool stuck = run_until([&] { return !stuck_thread(running).empty(); });
        reader.reset();
        if (!stuck)
            release_fifo(journal);
        ASSERT_TRUE(stuck);
    }
    EXPECT_EQ(log_lines().size(), static_cast<size_t>(sn_async_threat_reader_t::max_left_behind));

    const auto stuck = threads();
    auto refused = make_reader(path);
    refused->get_threat(1);
    EXPECT_TRUE(run_until([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::string>{std::to_string(sn_async_threat_reader_t::max_left_behind) +
                                               " readers are left behind, no new one starts"});
    EXPECT_EQ(threads(), stuck);
    refused.reset();

    release_fifo(journal);
    ASSERT_TRUE(run_until([&] { return threads() == before; }));
    threat_db_t fresh(dir.file("fresh.db"));
    add_threats(fresh, 1, 1);
    auto reader = make_reader(fresh.path());
    reader->get_threat(1);
    ASSERT_TRUE(run_until([&] { return times.size() == 1; }));
    EXPECT_EQ(errors.size(), 1u);
}

// A process that ends, as the session does on SIGTERM, while its worker is
// stuck ends cleanly: the worker holds what it uses, touches nothing that
// the exit takes down, and no sanitizer has anything to say.
TEST_F(AsyncThreatReader, AProcessEndsCleanlyWithAWorkerLeftBehind)
{
    if (!threads_countable)
        GTEST_SKIP() << "the sanitizer keeps a thread of its own";
    {
        threat_db_t db(path);
        add_threats(db, 1, 1);
    }
    const std::string journal = path + "-journal";
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    const auto child = nv_test::run_child(
        [&] {
            const auto before = threads();
            boost::asio::io_context main_loop;
            auto reader = std::make_unique<sn_async_threat_reader_t>(
                main_loop, path, [](nv::FileThreat) {}, [](std::exception_ptr) {});
            reader->get_threat(1);
            if (!nv_test::run_until(
                    main_loop, [&] { return !stuck_thread(before).empty(); }, generous))
                return 1;
            reader.reset();
            return threads().size() == before.size() + 1 ? 0 : 2;
        },
        nv_test::child_exit_t::normal);
    release_fifo(journal);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_NE(child.err.find("left to end on its own"), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("Sanitizer"), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("runtime error"), std::string::npos) << child.err;
}

} // namespace
