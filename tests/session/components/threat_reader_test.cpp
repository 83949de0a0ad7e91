// The threat reader over real SQLite files: the column mapping into a
// threat, the rows it skips with their warnings, its failures, and its waits
// on a database that another connection holds locked.

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "nv_test_log.h"
#include "nv_test_parsec.h"
#include "nv_test_threat_db.h"
#include "scan_report.pb.h"
#include "sn_sqlite_base.h"
#include "sn_threat_reader.h"

namespace {

using namespace std::chrono_literals;
using nv_test::blob_t;
using nv_test::history_row_t;
using nv_test::null;
using nv_test::scan_report;
using nv_test::threat_db_t;
using nv_test::threat_row_t;

// Generous: the reader waits in steps of 100 ms once the lock goes.
constexpr auto lock_wait = 10s;

// Turns the text form used in the tables below into a message. A dropped threat comes back from
// the reader as an empty message, which lacks required fields, so the parser would refuse its text
// without AllowPartialMessage. Text that does not parse is a mistake in the test's own table: it
// is reported without ending the test, and whatever was parsed is returned.
nv::FileThreat threat_from_text(const std::string& text)
{
    nv::FileThreat threat;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true); // "" is the empty threat
    if (!parser.ParseFromString(text, &threat))
        ADD_FAILURE() << "bad expected threat: " << text;
    return threat;
}

// Both sides of a comparison go through this printer, so quotes, spacing and escapes in a
// hand-written expectation need not match its output: '\\001' and "\001" come out alike once
// parsed and printed again.
std::string text_of(const nv::FileThreat& threat)
{
    std::string text;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(threat, &text);
    return text;
}

// Whether thread `tid` of this process is inside openat(2), waiting.
bool in_open(pid_t tid)
{
    // For a blocked thread the kernel writes the number of the system call first; for a running
    // one it writes the word "running", where the extraction fails and the result is false. A file
    // that cannot be opened fails the same way.
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return syscall >> number && number == SYS_openat;
}

// `dir` has to stay declared before `path`, whose initializer uses it. `path` is just a name at
// first: nothing exists there until a test creates it, which the test of failing opens relies on.
struct ThreatReader : ::testing::Test {
    void SetUp() override { clear_log_lines(); }

    scratch_dir_t dir;
    std::string path = dir.file("threats.db");
};

TEST_F(ThreatReader, MapsTheColumnsOfATreatAndItsHistory)
{
    // The byte 0x5a is the letter Z, so this hash shows up as 32 times Z in the expected text.
    const std::string sha256(32, '\x5a');
    struct row_t {
        const char* name;
        std::vector<threat_row_t> threats;
        std::vector<history_row_t> history;
        // The record that get_threat is asked for. It selects the threat it belongs to, and the
        // whole history of that threat is expected back, not just this record: asking for 11 in
        // the first row returns 10 and 11.
        int64_t history_id;
        const char* expected; // text form; "" for an empty threat
        std::vector<std::string> log;
    };
    // Columns left out of a row take the defaults of the row types, which the expected texts show:
    // detection time 1000, event 1 (DETECT), moment 100, origin 3 (APP_PROBER), pid 42. Wide
    // integers are treated in two ways. A uid of 0x100000005 becomes 5, but an event of
    // 0x100000001 is not shortened to 1, which would make it a DETECT; it is skipped as unknown
    // value 4294967297. An error text without an error code gives no result at all, and an unknown
    // code such as 999 becomes EC_UNEXPECTED_ERROR.
    const row_t rows[] = {
        {"every column, asked for by its second record",
         {{7, int64_t{1700000000}, int64_t{1000}, std::string("alice"), blob_t{std::string("\0\1\xff", 3)},
           blob_t{sha256}}},
         {{10, 7, int64_t{1}, int64_t{500}, int64_t{3}, int64_t{42}, null, null, scan_report("/home/alice/x"),
           int64_t{0}},
          {11, 7, int64_t{2}, int64_t{600}, int64_t{201}, int64_t{7}, int64_t{24}, std::string("denied"), null,
           int64_t{5}}},
         11,
         "detection_time: 1700000000 uid: 1000 owner: 'alice' sha1: '\\000\\001\\377' "
         "sha256: 'ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ' "
         "history { event: DETECT event_time: 500 origin: APP_PROBER origin_pid: 42 "
         "report { object: '/home/alice/x' } neutralized: false } "
         "history { event: CURE event_time: 600 origin: APP_LINUX_GLINT origin_pid: 7 "
         "result { code: EC_PERMISSION_DENIED what: 'denied' } neutralized: true }",
         {}},
        {"NULL columns leave their fields out, or read 0 where the field is always set",
         {{1, null, null, null, null, null}},
         {{1, 1, int64_t{1}, null, int64_t{3}, null, null, std::string("no code, no result"), null, null}},
         1,
         "detection_time: 0 history { event: DETECT event_time: 0 origin: APP_PROBER origin_pid: 0 }",
         {}},
        {"an error code that is not a result code",
         {{1}},
         {{1, 1, int64_t{1}, int64_t{100}, int64_t{3}, int64_t{42}, int64_t{999}, std::string("odd"), null, null},
          {2, 1, int64_t{1}, int64_t{100}, int64_t{3}, int64_t{42}, int64_t{0}, null, null, null}},
         1,
         "detection_time: 1000 "
         "history { event: DETECT event_time: 100 origin: APP_PROBER origin_pid: 42 "
         "result { code: EC_UNEXPECTED_ERROR what: 'odd' } } "
         "history { event: DETECT event_time: 100 origin: APP_PROBER origin_pid: 42 result { code: EC_OK } }",
         {}},
        {"uid and pid keep their low 32 bits",
         {{1, int64_t{1000}, int64_t{0x100000005}}},
         {{1, 1, int64_t{1}, int64_t{100}, int64_t{3}, int64_t{0x10000002a}}},
         1,
         "detection_time: 1000 uid: 5 history { event: DETECT event_time: 100 origin: APP_PROBER origin_pid: 42 }",
         {}},
        {"records with an unknown event are skipped",
         {{1}},
         {{1, 1, int64_t{7}}, {2, 1, int64_t{0x100000001}}, {3, 1, null}, {4, 1, int64_t{1}, int64_t{100}, int64_t{2}}},
         1,
         "detection_time: 1000 history { event: DETECT event_time: 100 origin: APP_SIFTER origin_pid: 42 }",
         {"Warning: Skip history record with unknown event value: 7",
          "Warning: Skip history record with unknown event value: 4294967297",
          "Warning: Skip history record with unknown event value: 0"}},
        {"records with an unknown origin are skipped",
         {{1}},
         {{1, 1, int64_t{1}, int64_t{100}, int64_t{11}},
          {2, 1, int64_t{1}, int64_t{100}, null},
          {3, 1, int64_t{1}, int64_t{300}, int64_t{3}}},
         2,
         "detection_time: 1000 history { event: DETECT event_time: 300 origin: APP_PROBER origin_pid: 42 }",
         {"Warning: Skip history record with unknown origin value: 11",
          "Warning: Skip history record with unknown origin value: 0"}},
        {"the history in ascending history_id, other threats' records left out",
         {{1}, {2, int64_t{2000}}},
         {{30, 1, int64_t{2}, int64_t{3}},
          {20, 1, int64_t{1}, int64_t{1}},
          {21, 2, int64_t{1}, int64_t{9}},
          {25, 1, int64_t{3}, int64_t{2}}},
         30,
         "detection_time: 1000 "
         "history { event: DETECT event_time: 1 origin: APP_PROBER origin_pid: 42 } "
         "history { event: QUARANTINE event_time: 2 origin: APP_PROBER origin_pid: 42 } "
         "history { event: CURE event_time: 3 origin: APP_PROBER origin_pid: 42 }",
         {}},
        {"a threat without DETECT is dropped whole",
         {{3, int64_t{1000}, int64_t{5}, std::string("bob")}},
         {{1, 3, int64_t{2}}, {2, 3, int64_t{3}}, {3, 3, int64_t{1}, int64_t{100}, int64_t{11}}},
         1,
         "",
         {"Warning: Skip history record with unknown origin value: 11",
          "Warning: Skip threat without DETECT event: threat_id=3"}},
        {"a history id that matches no record", {{1}}, {{1, 1}}, 99, "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows reuse the same ids, so the database of the row before has to go first.
        boost::filesystem::remove(path);
        {
            // Filled in a scope of its own, so that the writing object is gone before the reader
            // opens the file.
            threat_db_t db(path);
            for (const auto& threat : row.threats)
                db.add(threat);
            for (const auto& record : row.history)
                db.add(record);
        }
        // Cleared before the reader is built, not after: the log compared below then includes what
        // opening the database says, which should be nothing.
        clear_log_lines();
        sn_threat_reader_t reader(path);
        const nv::FileThreat threat = reader.get_threat(row.history_id);
        EXPECT_EQ(text_of(threat), text_of(threat_from_text(row.expected)));
        // The dropped threat must be entirely empty, and any other must have its required fields.
        // `*row.expected` is the terminating zero just for the text "".
        EXPECT_EQ(threat.IsInitialized(), *row.expected != '\0');
        // The whole log is compared, in order, so an additional warning fails the row as much as a
        // missing one.
        EXPECT_EQ(log_lines(), row.log);
    }
}

// A report that does not parse fails its threat alone; one that lacks
// required fields is said in the library's line, which names the first 8
// of them and how many more.
TEST_F(ThreatReader, AReportThatDoesNotParseFailsThatThreatOnly)
{
    threat_db_t db(path);
    // Threat 1 stays readable and is read again after each failure; threats 2 to 5 take one bad
    // report each.
    for (int64_t id = 1; id <= 5; ++id)
        db.add(threat_row_t{id, id * 1000});
    history_row_t good{1, 1};
    good.scanreport = scan_report("/a");
    db.add(good);
    // The outer report lacks its object and so do its 20 items, 21 in all. It is serialized below
    // with SerializePartialAsString, which leaves out the check for required fields.
    nv::ScanReport items;
    for (int i = 0; i < 20; ++i)
        items.add_item();
    const blob_t bad_reports[] = {
        {std::string("\xff\xff\xff", 3)},     // not the wire format
        {std::string()},                      // a report without its required object
        {std::string("\x10\x05", 2)},         // size alone: no object either
        {items.SerializePartialAsString()}, // 21 objects missing
    };
    // Record and threat share the number, so asking for history id 2 to 5 meets exactly one of the
    // bad reports, in the order of the array.
    int64_t id = 2;
    for (const auto& report : bad_reports) {
        history_row_t bad{id, id};
        bad.scanreport = report;
        db.add(bad);
        ++id;
    }

    sn_threat_reader_t reader(path);
    // What was logged up to here is dropped, so that the comparison at the end sees the lines of
    // the reads alone.
    nv_test::take_log_lines();
    for (int64_t bad = 2; bad <= 5; ++bad) {
        SCOPED_TRACE(bad);
        try {
            reader.get_threat(bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The text matters as much as the type: boost::system::system_error is a
            // std::runtime_error too, so a failing SQLite call would also land in this handler.
            EXPECT_STREQ(e.what(), "Cannot parse scanreport");
        }
        // The statements were left reset: the next read starts clean.
        EXPECT_EQ(reader.get_threat(1).history(0).report().object(), "/a");
    }
    // Four bad reports give three lines, since bytes that are not the wire format fail before
    // required fields are looked at. For the last report the line names 8 fields, the outer object
    // and those of items 0 to 6, and 21 - 8 leaves 13 more.
    const std::string line = "Error: Can't parse message of type \"nv.ScanReport\" because it is missing required fields: ";
    EXPECT_EQ(nv_test::take_log_lines(),
              (std::vector<std::string>{line + "object", line + "object",
                                        line + "object, item[0].object, item[1].object, item[2].object, item[3].object, "
                                               "item[4].object, item[5].object, item[6].object, and 13 more"}));
}

// What the path names, links followed, must be a regular file: anything
// else is refused at once, without blocking on a FIFO.
TEST_F(ThreatReader, OpeningFailsWithTheCallAndThePath)
{
    enum class kind_t { missing, text, database, fifo, directory, device, link_to_fifo, link_to_device, dangling };
    struct row_t {
        const char* name;
        kind_t kind;
        std::string setup; // the text of the file, or SQL run in the database
        const char* what;  // the error's text up to the code's message
        int sqlite_code;
    };
    // Starts with the name of the open call, so these rows also pass the prefix test further down
    // that asks for a filesystem_error with the path.
    const char* const not_regular = "sqlite3_open_v2: not a regular file";
    // SQLite reads a file's header and schema when it first needs them, not in sqlite3_open_v2.
    // That is why a text file and a database without the history table fail in sqlite3_prepare_v2,
    // which the reader's constructor already reaches, while a name that leads to no file fails in
    // the open itself.
    const row_t rows[] = {
        {"a missing file is not created", kind_t::missing, "", "sqlite3_open_v2", SQLITE_CANTOPEN},
        {"a file that is no database", kind_t::text, "not a database, just text\n", "sqlite3_prepare_v2",
         SQLITE_NOTADB},
        {"a database without the history table", kind_t::database, "DROP TABLE history", "sqlite3_prepare_v2",
         SQLITE_ERROR},
        {"a FIFO, whose open would wait for a writer", kind_t::fifo, "", not_regular, SQLITE_CANTOPEN},
        {"a directory", kind_t::directory, "", not_regular, SQLITE_CANTOPEN},
        {"a device", kind_t::device, "", not_regular, SQLITE_CANTOPEN},
        {"a symbolic link to a FIFO", kind_t::link_to_fifo, "", not_regular, SQLITE_CANTOPEN},
        {"a symbolic link to a device", kind_t::link_to_device, "", not_regular, SQLITE_CANTOPEN},
        {"a symbolic link to nothing", kind_t::dangling, "", "sqlite3_open_v2", SQLITE_CANTOPEN},
    };
    // The target of the link_to_fifo row. It lies beside `path`, because the relative target
    // "fifo" is resolved from the directory of the link, and it survives the loop since removing a
    // symbolic link leaves its target alone.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // remove_all instead of remove, as the row before may have left a directory; a link is
        // removed itself, not followed.
        boost::filesystem::remove_all(path);
        std::string opened = path;
        switch (row.kind) {
        case kind_t::missing: break;
        case kind_t::text: write_file(path, row.setup); break;
        case kind_t::database: threat_db_t(path).exec(row.setup); break;
        case kind_t::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case kind_t::directory: boost::filesystem::create_directory(path); break;
        // The one row that opens something other than `path`, where nothing is created. The last
        // check of the loop makes an exception for it.
        case kind_t::device: opened = "/dev/null"; break;
        case kind_t::link_to_fifo: boost::filesystem::create_symlink("fifo", path); break;
        case kind_t::link_to_device: boost::filesystem::create_symlink("/dev/null", path); break;
        case kind_t::dangling: boost::filesystem::create_symlink("nothing.db", path); break;
        }
        // Opened on another thread, so that an open that blocks on a FIFO shows as a timeout and
        // not as a test that hangs. std::launch::async is needed: a deferred task would not start
        // until get(), and wait_for would not return ready.
        auto open = std::async(std::launch::async, [&] { sn_threat_reader_t reader(opened); });
        if (open.wait_for(lock_wait) != std::future_status::ready) {
            ADD_FAILURE() << "the open blocks";
            // The blocked thread has to be let go before open.get(), which waits for it, as does
            // the destructor of a future that comes from std::async.
            nv_test::release_fifo(path);
        }
        try {
            // Rethrows here what the constructor threw on the other thread.
            open.get();
            ADD_FAILURE() << "opened";
        } catch (const boost::system::system_error& e) {
            EXPECT_STREQ(e.code().category().name(), "sqlite");
            EXPECT_EQ(e.code().value(), row.sqlite_code);
            const std::string text = e.what();
            // rfind with position 0 tests for a prefix. For the FIFO the text has to begin with
            // "sqlite3_open_v2: not a regular file: " and SQLite's message for SQLITE_CANTOPEN;
            // what follows that is left open here.
            EXPECT_EQ(text.rfind(std::string(row.what) + ": " + sqlite3_errstr(row.sqlite_code), 0), 0u) << text;
            if (std::string(row.what).rfind("sqlite3_open_v2", 0) == 0) {
                // Caught as the base class, the exception keeps its dynamic type. Failures of the
                // open carry the path as a filesystem_error; those of sqlite3_prepare_v2 are not
                // held to that.
                EXPECT_NE(dynamic_cast<const boost::filesystem::filesystem_error*>(&e), nullptr);
                EXPECT_NE(text.find(opened), std::string::npos) << text;
            }
        }
        // symlink_status does not follow links, so a dangling link counts as present. The check
        // shows that a missing file was not created by the failed open, and that what stood at
        // `path` was left there.
        EXPECT_EQ(boost::filesystem::symlink_status(path).type() != boost::filesystem::file_not_found,
                  row.kind != kind_t::missing && row.kind != kind_t::device);
    }
}

// Refusing what is not a regular file opens nothing: a writer that waits
// for a reader of a FIFO, reached directly or through a link, goes on
// waiting.
TEST_F(ThreatReader, RefusingAFifoReleasesNoWriterThatWaitsForAReader)
{
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    boost::filesystem::create_symlink("fifo", path);
    std::atomic<bool> writer_opened{false};
    // Stored by the thread just before its open. Zero means that it has not started yet, and
    // in_open is not asked until there is an id to look up.
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        // Opening a FIFO for writing alone waits until some process opens it for reading. Any such
        // open by the reader under test, however short, would let this call return.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        writer_opened = true;
        if (fd >= 0)
            ::close(fd);
    });
    // Only a writer already waiting could be released.
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    // Having the thread id is not enough, since the thread may still be on its way to the open.
    // The loop waits until the kernel shows it inside the call, or the deadline passes.
    while (!(writer_tid != 0 && in_open(writer_tid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(in_open(writer_tid));
    for (const std::string& opened : {fifo, path}) {
        SCOPED_TRACE(opened);
        EXPECT_THROW(sn_threat_reader_t reader(opened), boost::system::system_error);
    }
    // A released writer returns from its open at once; give it time to.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(writer_opened);
    // Now the writer is released on purpose, as join() would otherwise wait forever. With
    // O_NONBLOCK a read-only open of a FIFO returns at once, writer or not, and the descriptor is
    // held until the writer has been joined.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0)
        ::close(reader);
}

// The Prober may name its database by a symbolic link, or a chain of them:
// what counts is the file they lead to.
TEST_F(ThreatReader, ReadsADatabaseReachedThroughSymbolicLinks)
{
    boost::filesystem::create_directory(dir.file("real"));
    {
        threat_db_t db(dir.file("real/threats.db"));
        db.add(threat_row_t{1, int64_t{1234}});
        db.add(history_row_t{1, 1});
    }
    // One relative and one absolute link: link.db leads to real/threats.db as seen from its own
    // directory, and `path` leads to link.db, which makes a chain of two.
    boost::filesystem::create_symlink("real/threats.db", dir.file("link.db"));
    boost::filesystem::create_symlink(dir.file("link.db"), path);
    for (const std::string& opened : {dir.file("link.db"), path}) {
        SCOPED_TRACE(opened);
        sn_threat_reader_t reader(opened);
        EXPECT_EQ(reader.get_threat(1).detection_time(), 1234u);
    }
}

// A history longer than a threat can be is cut where a limit is reached,
// with one Warning. A value beyond the byte limit ends the walk in the
// history, and drops the threat in the threat's own row, as does a row that
// leaves no room for its DETECT event.
TEST_F(ThreatReader, HistoryBeyondTheLimitsIsCutThere)
{
    // Small limits keep the numbers easy to follow: at most 3 records and 1000 bytes for a threat.
    sn_threat_limits_t limits;
    limits.events = 3;
    limits.bytes = 1000;
    // The two warnings name different ids. A shortened history is reported by its threat, a threat
    // that is dropped whole by the history record that was asked for.
    const std::string cut = "Warning: Skip threat history beyond the limits: threat_id=1";
    const std::string beyond = "Warning: Skip threat beyond the limits: history_id=1";
    // The id doubles as the event time, so the expected text shows which records were kept.
    const auto event_at = [](int64_t id, int64_t event = 1) { return history_row_t{id, 1, event, id}; };
    const auto with_report = [](history_row_t row, size_t size) {
        row.scanreport = scan_report(std::string(size, 'r'));
        return row;
    };
    const auto event_text = [](int64_t time, const char* event = "DETECT") {
        return "history { event: " + std::string(event) + " event_time: " + std::to_string(time) +
               " origin: APP_PROBER origin_pid: 42 } ";
    };
    const auto report_text = [](int64_t time, size_t size, const char* event = "DETECT") {
        return "history { event: " + std::string(event) + " event_time: " + std::to_string(time) +
               " origin: APP_PROBER origin_pid: 42 report { object: '" + std::string(size, 'r') + "' } } ";
    };
    struct row_t {
        const char* name;
        threat_row_t threat;
        std::vector<history_row_t> history;
        std::string expected; // text form; "" for an empty threat
        std::vector<std::string> log;
    };
    // Both values are below 1000 bytes, but together they take 990. The field headers and the
    // detection time use up more, and a DETECT event no longer fits in what is left.
    threat_row_t big_owner{1};
    big_owner.owner_user = std::string(600, 'o');
    big_owner.sha256 = blob_t{std::string(390, 'h')};
    threat_row_t too_big_owner{1};
    too_big_owner.owner_user = std::string(2000, 'o');
    // In the second row two reports of 400 bytes fit, and a third would pass 1000. In the third
    // row the walk ends at the value of 2000 bytes, so record 3 is missing although it is small
    // and would fit. The last row puts 1001 characters, one too many, in the column of the
    // detection time.
    const row_t rows[] = {
        {"records beyond the count",
         {1},
         {event_at(1), event_at(2), event_at(3), event_at(4), event_at(5)},
         "detection_time: 1000 " + event_text(1) + event_text(2) + event_text(3),
         {cut}},
        {"events beyond the byte limit",
         {1},
         {with_report(event_at(1), 400), with_report(event_at(2, 2), 400), with_report(event_at(3, 2), 400)},
         "detection_time: 1000 " + report_text(1, 400) + report_text(2, 400, "CURE"),
         {cut}},
        {"a value beyond the byte limit in the history",
         {1},
         {event_at(1), with_report(event_at(2, 2), 2000), event_at(3)},
         "detection_time: 1000 " + event_text(1),
         {cut}},
        {"a threat whose own columns leave no room for its DETECT event", big_owner, {event_at(1)}, "", {beyond}},
        {"a value beyond the byte limit in the threat's row", too_big_owner, {event_at(1)}, "", {beyond}},
        {"a value just beyond the byte limit, which SQLite may load",
         threat_row_t{1, std::string(1001, 'm')},
         {event_at(1)},
         "",
         {beyond}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove(path);
        {
            threat_db_t db(path);
            db.add(row.threat);
            for (const auto& record : row.history)
                db.add(record);
        }
        clear_log_lines();
        // The empty second argument stands for no interrupt object; these reads are not meant to
        // be stopped from outside.
        sn_threat_reader_t reader(path, {}, limits);
        const nv::FileThreat threat = reader.get_threat(1);
        EXPECT_EQ(text_of(threat), text_of(threat_from_text(row.expected)));
        // The byte limit is for the serialized threat as a whole, with its own columns and all
        // field headers, not for the sum of the reports.
        EXPECT_LE(threat.ByteSizeLong(), static_cast<size_t>(limits.bytes));
        EXPECT_EQ(log_lines(), row.log);
        // The next read starts clean.
        EXPECT_EQ(reader.get_threat(99).ByteSizeLong(), 0u);
    }
}

// No detection is lost to a limit: a DETECT event whose error text or
// report does not fit goes without them, the report of the first taking the
// room that the rest of the history leaves, cut to it where its listing
// allows; the first makes room for itself from the events before it, and
// where the walk ended before one, the next DETECT record stands in. Only a
// threat without any DETECT record is dropped.
TEST_F(ThreatReader, ADetectionBeyondTheLimitsIsKept)
{
    sn_threat_limits_t limits;
    limits.events = 3;
    limits.bytes = 1000;
    const std::string cut = "Warning: Skip threat history beyond the limits: threat_id=1";
    // Builds the warning about a change to a DETECT event. "Cut scanreport" with id 1 gives
    // "Warning: Cut scanreport of DETECT event to the limits: history_id=1", while "Leave out"
    // ends in "beyond the limits" instead.
    const auto warning = [](const std::string& change, int64_t history_id) {
        const char* const bound = change.rfind("Cut", 0) == 0 ? " to the limits" : " beyond the limits";
        return "Warning: " + change + " of DETECT event" + bound + ": history_id=" + std::to_string(history_id);
    };
    const auto event_at = [](int64_t id, int64_t event = 1) { return history_row_t{id, 1, event, id}; };
    // Takes the row by value and returns the changed copy, as `failed` does, so that the two can
    // be nested around event_at in the table.
    const auto with = [](history_row_t row, const nv::ScanReport& report) {
        row.scanreport = blob_t{report.SerializeAsString()};
        return row;
    };
    // Code 24 is read as EC_PERMISSION_DENIED. `what` is the length of the error text, the part
    // that a limit may cost; the code is expected to stay.
    const auto failed = [](history_row_t row, size_t what) {
        row.error_code = int64_t{24};
        row.error_what = std::string(what, 'w');
        return row;
    };
    // A report of `items` listed objects of 50 bytes each, with a log line.
    const auto listing = [](int items, size_t object = 2) {
        nv::ScanReport report;
        report.set_object(std::string(object, 'a'));
        report.add_log("engine log line");
        for (int i = 0; i < items; ++i)
            report.add_item()->set_object(std::string(50, 'i'));
        return report;
    };
    // Builds the event as a message and prints it, since a listing would be long to write by hand.
    // With `result` set it has a code but no text, which is how an event looks after its
    // error_what was left out.
    const auto text_of_event = [](int64_t time, const char* event, const nv::ScanReport* report = nullptr,
                                  bool result = false) {
        nv::FileEvent message;
        nv::FileEvent_ThreatEvent kind{};
        nv::FileEvent_ThreatEvent_Parse(event, &kind);
        message.set_event(kind);
        message.set_event_time(static_cast<uint64_t>(time));
        message.set_origin(nv::APP_PROBER);
        message.set_origin_pid(42);
        if (result)
            message.mutable_result()->set_code(nv::EC_PERMISSION_DENIED);
        if (report)
            *message.mutable_report() = *report;
        std::string text;
        google::protobuf::TextFormat::Printer printer;
        printer.SetSingleLineMode(true);
        printer.PrintToString(message, &text);
        return "history { " + text + "} ";
    };
    // 17 listed objects fit the byte limit as a value, not in the threat:
    // 16 are left, without the log line.
    nv::ScanReport cut_listing = listing(16, 30);
    cut_listing.clear_log();
    // Seven objects of 50 bytes make more than 350 bytes, so two of these reports fit into 1000
    // and three do not.
    const nv::ScanReport seven = listing(7);
    struct row_t {
        const char* name;
        std::vector<history_row_t> history;
        std::string expected; // text form; "" for an empty threat
        std::vector<std::string> log;
    };
    // Event 7 is unknown, so this record is skipped, yet it still counts towards the limit of 3
    // records. Three of them use up the count before the DETECT at id 4, which then has to stand
    // in.
    history_row_t skipped{1, 1, int64_t{7}};
    // Several rows differ just in size. An error text of 990 bytes can be loaded but does not fit
    // beside the event's other fields, so the text alone goes and no history is cut. One of 2000
    // bytes ends the walk, and the QUARANTINE after it is lost as well. A DETECT found after such
    // an end stands in without error text and report even where both are tiny, as with 5 bytes and
    // one listed object.
    const row_t rows[] = {
        {"a report beyond the byte limit is left out, and the history goes on",
         {with(event_at(1), listing(0, 2000)), event_at(2, 3)},
         text_of_event(1, "DETECT") + text_of_event(2, "QUARANTINE"),
         {warning("Leave out scanreport", 1)}},
        {"a report that fits the byte limit, not the threat, is cut to the room the history leaves",
         {with(event_at(1), listing(17, 30)), event_at(2, 3)},
         text_of_event(1, "DETECT", &cut_listing) + text_of_event(2, "QUARANTINE"),
         {warning("Cut scanreport", 1)}},
        {"a report whose own fields do not fit is left out",
         {with(event_at(1), listing(0, 975)), event_at(2, 3)},
         text_of_event(1, "DETECT") + text_of_event(2, "QUARANTINE"),
         {warning("Leave out scanreport", 1)}},
        {"a later DETECT whose report does not fit goes without it",
         {with(event_at(1), seven), with(event_at(2), seven), with(event_at(3), seven)},
         text_of_event(1, "DETECT", &seven) + text_of_event(2, "DETECT", &seven) + text_of_event(3, "DETECT"),
         {warning("Leave out scanreport", 3)}},
        {"an error text that does not fit is left out",
         {failed(event_at(1), 990)},
         text_of_event(1, "DETECT", nullptr, true),
         {warning("Leave out error_what", 1)}},
        {"the first DETECT makes room from the events before it",
         {with(event_at(1, 2), listing(0, 950)), event_at(2)},
         text_of_event(2, "DETECT"),
         {cut}},
        {"an error text beyond the byte limit ends the walk; the DETECT stands in without it",
         {failed(event_at(1), 2000), event_at(2, 3)},
         text_of_event(1, "DETECT", nullptr, true),
         {warning("Leave out error_what", 1), cut}},
        {"a DETECT beyond the count stands in",
         {skipped, {2, 1, int64_t{7}}, {3, 1, int64_t{7}}, event_at(4)},
         text_of_event(4, "DETECT"),
         {"Warning: Skip history record with unknown event value: 7",
          "Warning: Skip history record with unknown event value: 7",
          "Warning: Skip history record with unknown event value: 7", cut}},
        {"a DETECT after a value beyond the byte limit stands in without its error text and report",
         {failed(event_at(1, 2), 2000), with(failed(event_at(2), 5), listing(1)), event_at(3, 3)},
         text_of_event(2, "DETECT", nullptr, true),
         {warning("Leave out error_what", 2), warning("Leave out scanreport", 2), cut}},
        {"a threat without any DETECT record is dropped",
         {failed(event_at(1, 2), 2000), event_at(2, 3)},
         "",
         {cut, "Warning: Skip threat without DETECT event: threat_id=1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove(path);
        {
            threat_db_t db(path);
            db.add(threat_row_t{1});
            for (const auto& record : row.history)
                db.add(record);
        }
        clear_log_lines();
        sn_threat_reader_t reader(path, {}, limits);
        const nv::FileThreat threat = reader.get_threat(1);
        // The threat's row has nothing but its id and the default detection time, so this prefix
        // goes before any history that is expected; a dropped threat stays "".
        const std::string expected = row.expected.empty() ? "" : "detection_time: 1000 " + row.expected;
        EXPECT_EQ(text_of(threat), text_of(threat_from_text(expected)));
        EXPECT_EQ(threat.IsInitialized(), !expected.empty());
        EXPECT_LE(threat.ByteSizeLong(), static_cast<size_t>(limits.bytes));
        EXPECT_EQ(log_lines(), row.log);
    }
}

// A history that never ends, a view over a recursion without end, which
// the query's ORDER BY must sort whole before the first row: the read ends
// at the work limit, and so does a listing of ids over it.
TEST_F(ThreatReader, AHistoryThatNeverEndsStopsAtTheWorkLimit)
{
    {
        threat_db_t db(path);
        db.add(threat_row_t{1});
        // The view takes the table's name and offers its columns, so the reader's statements still
        // prepare and the trouble starts when they are stepped. Event 1 and origin 3 make each
        // generated row a valid DETECT.
        db.exec("DROP TABLE history");
        db.exec("CREATE VIEW history AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                "SELECT i AS history_id, 1 AS threat_id, 1 AS event, i AS moment, 3 AS origin, 0 AS origin_pid, "
                "NULL AS error_code, NULL AS error_what, NULL AS scanreport, NULL AS neutralized FROM n");
    }
    sn_threat_limits_t limits;
    // Set low so that the test ends soon. The limit is on work, not on time or rows, as the
    // endless sort yields no row that could be counted.
    limits.work = 2'000'000;
    sn_threat_reader_t reader(path, {}, limits);
    // In the listing just ten ids lie between 1 and 10, so the maximum of 64 is not reached, and
    // SQLite cannot know that the recursion has no more to offer. It runs on the reader that the
    // first failure has just interrupted.
    const std::function<void()> reads[] = {[&] { reader.get_threat(1); }, [&] { reader.history_ids(1, 10, 64); }};
    for (const auto& read : reads) {
        try {
            read();
            ADD_FAILURE() << "no failure";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), SQLITE_INTERRUPT);
            // The words "work limit reached" are what tells this from a stop request, which has
            // the same code SQLITE_INTERRUPT but reads "sqlite3_step: interrupted".
            EXPECT_STREQ(e.what(), "sqlite3_step: work limit reached: interrupted [sqlite:9]");
        }
    }
}

// The ids of a range: those that exist, ascending, as many as asked for.
TEST_F(ThreatReader, ListsTheHistoryIdsOfARange)
{
    threat_db_t db(path);
    db.add(threat_row_t{1});
    for (const int64_t id : {-5, 2, 3, 9, 10, 40})
        db.add(history_row_t{id, 1});
    sn_threat_reader_t reader(path);
    using ids_t = std::vector<int64_t>;
    // The upper bound is part of the range, as 10 is listed. With a maximum of 2 the lowest ids
    // are the ones returned.
    EXPECT_EQ(reader.history_ids(1, 10, 64), (ids_t{2, 3, 9, 10}));
    EXPECT_EQ(reader.history_ids(1, 10, 2), (ids_t{2, 3}));
    EXPECT_EQ(reader.history_ids(4, 8, 64), ids_t{});
    // The extreme bounds take in negative ids too and must not overflow.
    EXPECT_EQ(reader.history_ids(INT64_MIN, INT64_MAX, 64), (ids_t{-5, 2, 3, 9, 10, 40}));
    // A maximum of 0 means no ids, not an unlimited listing.
    EXPECT_EQ(reader.history_ids(1, 10, 0), ids_t{});
}

// The Prober holds its write lock: the reader waits, whether the lock was
// there when it opened the database or came later, and reads normally once
// the lock goes.
TEST_F(ThreatReader, WaitsForALockedDatabaseAndReadsWhenTheLockGoes)
{
    threat_db_t db(path);
    db.add(threat_row_t{1, int64_t{1234}});
    db.add(history_row_t{1, 1});
    for (const bool locked_at_open : {true, false}) {
        SCOPED_TRACE(locked_at_open ? "locked when opened" : "locked when read");
        if (locked_at_open)
            db.lock();
        std::atomic<bool> done{false};
        auto read = std::async(std::launch::async, [&] {
            sn_threat_reader_t reader(path);
            // The lock has to come after the constructor and before the read, so here the reading
            // thread takes it itself, on the writer's connection. The main thread sleeps meanwhile
            // and releases it later.
            if (!locked_at_open)
                db.lock();
            auto threat = reader.get_threat(1);
            done = true;
            return threat;
        });
        std::this_thread::sleep_for(300ms);
        // Shows that the read really waited; without this, a reader that ignores the lock would
        // pass as well.
        EXPECT_FALSE(done.load());
        db.unlock();
        ASSERT_EQ(read.wait_for(lock_wait), std::future_status::ready);
        EXPECT_EQ(read.get().detection_time(), 1234u);
    }
}

// A stop request ends the wait with SQLITE_INTERRUPT, whichever call waits.
TEST_F(ThreatReader, AStopRequestEndsTheWaitOnALockedDatabase)
{
    threat_db_t db(path);
    db.add(threat_row_t{1});
    db.add(history_row_t{1, 1});
    for (const bool locked_at_open : {true, false}) {
        SCOPED_TRACE(locked_at_open ? "waiting in prepare" : "waiting in step");
        // Shared by the test, which requests the stop, and the reader, which obeys it. Each pass
        // needs a new one, because a request stays in force for later reads, as the next test
        // shows.
        auto interrupt = std::make_shared<sn_sqlite_interrupt_t>();
        // Declared outside the task so that in the second pass it can be built before the lock is
        // taken, which moves the wait from sqlite3_prepare_v2 to sqlite3_step.
        std::unique_ptr<sn_threat_reader_t> reader;
        if (!locked_at_open)
            reader = std::make_unique<sn_threat_reader_t>(path, interrupt);
        db.lock();
        auto read = std::async(std::launch::async, [&] {
            if (!reader)
                reader = std::make_unique<sn_threat_reader_t>(path, interrupt);
            reader->get_threat(1);
        });
        std::this_thread::sleep_for(200ms);
        interrupt->request();
        // The outcome is kept and the lock released before the assertion. A failing ASSERT returns
        // at once, and the future's destructor would then wait for a thread that is still held up
        // by the lock.
        const bool ended = read.wait_for(lock_wait) == std::future_status::ready;
        db.unlock();
        ASSERT_TRUE(ended);
        try {
            read.get();
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), SQLITE_INTERRUPT);
            // The prefix proves which call was waiting. Preparing a statement has to read the
            // schema and so needs the lock as well; a reader that is already built first meets it
            // when it steps.
            EXPECT_EQ(std::string(e.what()).rfind(
                          locked_at_open ? "sqlite3_prepare_v2: interrupted" : "sqlite3_step: interrupted", 0),
                      0u)
                << e.what();
        }
    }
}

// A stop requested while no statement runs, which SQLite's own interrupt
// misses, ends the next read at its first step.
TEST_F(ThreatReader, AStopRequestedBetweenReadsEndsTheNext)
{
    threat_db_t db(path);
    db.add(threat_row_t{1});
    db.add(history_row_t{1, 1});
    auto interrupt = std::make_shared<sn_sqlite_interrupt_t>();
    sn_threat_reader_t reader(path, interrupt);
    // A reader that has an interrupt object reads normally as long as nothing was requested.
    EXPECT_EQ(reader.get_threat(1).history_size(), 1);
    interrupt->request();
    try {
        reader.get_threat(1);
        ADD_FAILURE() << "read after the stop";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), SQLITE_INTERRUPT);
    }
}

} // namespace
