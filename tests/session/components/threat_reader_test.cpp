// The threat reader over real SQLite files: the column mapping into a
// threat, the rows it skips with their warnings, its failures, and its waits
// on a database that another connection holds locked.

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "parsec_fixture.h"
#include "sn_sqlite_base.h"
#include "sn_threat_reader.h"
#include "threat_db.h"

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

nv::FileThreat threat_from_text(const std::string& text)
{
    nv::FileThreat threat;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true); // "" is the empty threat
    if (!parser.ParseFromString(text, &threat))
        ADD_FAILURE() << "bad expected threat: " << text;
    return threat;
}

std::string text_of(const nv::FileThreat& threat)
{
    std::string text;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(threat, &text);
    return text;
}

struct ThreatReader : ::testing::Test {
    void SetUp() override { clear_log_lines(); }

    scratch_dir_t dir;
    std::string path = dir.file("threats.db");
};

TEST_F(ThreatReader, MapsTheColumnsOfATreatAndItsHistory)
{
    const std::string sha256(32, '\x5a');
    struct row_t {
        const char* name;
        std::vector<threat_row_t> threats;
        std::vector<history_row_t> history;
        int64_t history_id;
        const char* expected; // text form; "" for an empty threat
        std::vector<std::string> log;
    };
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
        boost::filesystem::remove(path);
        {
            threat_db_t db(path);
            for (const auto& threat : row.threats)
                db.add(threat);
            for (const auto& record : row.history)
                db.add(record);
        }
        clear_log_lines();
        sn_threat_reader_t reader(path);
        const nv::FileThreat threat = reader.get_threat(row.history_id);
        EXPECT_EQ(text_of(threat), text_of(threat_from_text(row.expected)));
        EXPECT_EQ(threat.IsInitialized(), *row.expected != '\0');
        EXPECT_EQ(log_lines(), row.log);
    }
}

TEST_F(ThreatReader, AReportThatDoesNotParseFailsThatThreatOnly)
{
    threat_db_t db(path);
    for (int64_t id = 1; id <= 4; ++id)
        db.add(threat_row_t{id, id * 1000});
    history_row_t good{1, 1};
    good.scanreport = scan_report("/a");
    db.add(good);
    const blob_t bad_reports[] = {
        {std::string("\xff\xff\xff", 3)}, // not the wire format
        {std::string()},                  // a report without its required object
        {std::string("\x10\x05", 2)},     // size alone: no object either
    };
    int64_t id = 2;
    for (const auto& report : bad_reports) {
        history_row_t bad{id, id};
        bad.scanreport = report;
        db.add(bad);
        ++id;
    }

    sn_threat_reader_t reader(path);
    for (int64_t bad = 2; bad <= 4; ++bad) {
        SCOPED_TRACE(bad);
        try {
            reader.get_threat(bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot parse scanreport");
        }
        // The statements were left reset: the next read starts clean.
        EXPECT_EQ(reader.get_threat(1).history(0).report().object(), "/a");
    }
}

TEST_F(ThreatReader, OpeningFailsWithTheCallAndThePath)
{
    struct row_t {
        const char* name;
        std::string contents; // of the file at `path`; "-" for no file
        std::string setup_sql;
        const char* call;
        int sqlite_code;
    };
    const row_t rows[] = {
        {"a missing file is not created", "-", "", "sqlite3_open_v2", SQLITE_CANTOPEN},
        {"a file that is no database", "not a database, just text\n", "", "sqlite3_prepare_v2", SQLITE_NOTADB},
        {"a database without the history table", "", "DROP TABLE history", "sqlite3_prepare_v2", SQLITE_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove(path);
        if (row.contents == "") {
            threat_db_t db(path);
            db.exec(row.setup_sql);
        } else if (row.contents != "-") {
            write_file(path, row.contents);
        }
        try {
            sn_threat_reader_t reader(path);
            ADD_FAILURE() << "opened";
        } catch (const boost::system::system_error& e) {
            EXPECT_STREQ(e.code().category().name(), "sqlite");
            EXPECT_EQ(e.code().value(), row.sqlite_code);
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(std::string(row.call) + ": " + sqlite3_errstr(row.sqlite_code), 0), 0u) << text;
            if (std::string(row.call) == "sqlite3_open_v2") {
                EXPECT_NE(dynamic_cast<const boost::filesystem::filesystem_error*>(&e), nullptr);
                EXPECT_NE(text.find(path), std::string::npos) << text;
            }
        }
        EXPECT_EQ(boost::filesystem::exists(path), row.contents != "-");
    }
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
            if (!locked_at_open)
                db.lock();
            auto threat = reader.get_threat(1);
            done = true;
            return threat;
        });
        std::this_thread::sleep_for(300ms);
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
        auto interrupt = std::make_shared<sn_sqlite_interrupt_t>();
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
        const bool ended = read.wait_for(lock_wait) == std::future_status::ready;
        db.unlock();
        ASSERT_TRUE(ended);
        try {
            read.get();
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), SQLITE_INTERRUPT);
            EXPECT_EQ(std::string(e.what()).rfind(
                          locked_at_open ? "sqlite3_prepare_v2: interrupted" : "sqlite3_step: interrupted", 0),
                      0u)
                << e.what();
        }
    }
}

} // namespace
