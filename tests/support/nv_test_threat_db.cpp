/*
 * Writes a threat database of two tables with SQLite and can then spoil one page of it directly in
 * the file. Rows go in through a shared helper that prepares, binds and runs one statement. To
 * damage a record, SQLite is asked which pages the history table uses; these are read as raw bytes
 * and decoded just far enough to find the record's id. Failed SQLite calls become exceptions with
 * the library's message. Two free functions serialize a scan report and wake a reader of a FIFO.
 */
#include "nv_test_threat_db.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include "scan_report.pb.h"

namespace nv_test {

namespace {

// How long a statement keeps trying while another connection holds a lock, before it fails as
// busy.
constexpr int lock_wait_ms = 10000;

void check(sqlite3* db, int rc, const std::string& what)
{
    // SQLITE_DONE is let through because `insert` also passes the result of a step, which ends
    // with that code on success.
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

// An SQLite varint at `at`, which moves past it.
int64_t read_varint(const std::string& page, size_t& at)
{
    // Each byte gives seven bits, the highest first, and its top bit says that more follow. The
    // bytes 0x81 0x00 give 1, then 1 * 128 + 0 = 128. Running past the page makes `at` throw.
    uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        const auto byte = static_cast<uint8_t>(page.at(at++));
        // The ninth byte counts with all its eight bits and has no continuation bit: 8 * 7 + 8
        // makes the full 64.
        if (i == 8)
            return static_cast<int64_t>((value << 8) | byte);
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            break;
    }
    return static_cast<int64_t>(value);
}

// The ids of the records on a leaf page of a table, or none when the page
// is no such leaf.
std::vector<int64_t> leaf_ids(const std::string& page)
{
    constexpr uint8_t table_leaf = 0x0d;
    std::vector<int64_t> ids;
    if (static_cast<uint8_t>(page.at(0)) != table_leaf)
        return ids;
    const auto be16 = [&](size_t at) {
        return static_cast<size_t>(static_cast<uint8_t>(page.at(at)) << 8 | static_cast<uint8_t>(page.at(at + 1)));
    };
    // The number of cells stands at offset 3 of the page header. A leaf's header is 8 bytes long,
    // and two-byte cell offsets follow it, so the one for cell 2 is at 12.
    const size_t cells = be16(3);
    for (size_t i = 0; i < cells; ++i) {
        // A cell begins with the payload size and then the rowid. The history table's INTEGER
        // PRIMARY KEY is its rowid, so this second number is the history id.
        size_t at = be16(8 + 2 * i);
        read_varint(page, at); // the payload's size
        ids.push_back(read_varint(page, at));
    }
    return ids;
}

} // namespace

blob_t scan_report(const std::string& object)
{
    nv::ScanReport report;
    report.set_object(object);
    return {report.SerializeAsString()};
}

void release_fifo(const std::string& path)
{
    // A reader blocked in opening the FIFO gets going once a writer opens it, and the close then
    // gives it end of file. Without a reader, O_NONBLOCK makes the open fail at once where it
    // would otherwise block, and nothing is left to do.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

threat_db_t::threat_db_t(const std::string& path) : path_(path)
{
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
    // A reader of the code under test holds its shared lock for a moment,
    // opening or reading: the write lock waits for it to go.
    sqlite3_busy_timeout(db, lock_wait_ms);
    // Without IF NOT EXISTS, a file that already has these tables makes the constructor throw. The
    // inserts name no columns, so the order of columns here and of values in the `add` functions
    // must change together.
    exec("CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment INTEGER, owner_uid INTEGER, owner_user TEXT, "
         "sha1 BLOB, sha256 BLOB)");
    exec("CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, event INTEGER, moment INTEGER, "
         "origin INTEGER, origin_pid INTEGER, error_code INTEGER, error_what TEXT, scanreport BLOB, "
         "neutralized INTEGER)");
}

threat_db_t::~threat_db_t() { sqlite3_close_v2(db); }

void threat_db_t::exec(const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before the message is freed, which SQLite allocated and the caller has to
        // release.
        const std::string text = message ? message : "?";
        sqlite3_free(message);
        throw std::runtime_error(sql + ": " + text);
    }
}

void threat_db_t::add(const threat_row_t& row)
{
    insert("INSERT INTO threat VALUES (?, ?, ?, ?, ?, ?)",
           {row.threat_id, row.moment, row.owner_uid, row.owner_user, row.sha1, row.sha256});
}

void threat_db_t::add(const history_row_t& row)
{
    insert("INSERT INTO history VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {row.history_id, row.threat_id, row.event, row.moment, row.origin, row.origin_pid, row.error_code,
            row.error_what, row.scanreport, row.neutralized});
}

std::vector<int64_t> threat_db_t::damage_history_page(int64_t history_id)
{
    int64_t page_size = 0;
    std::vector<int64_t> pages;
    {
        sqlite3_stmt* stmt = nullptr;
        check(db, sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr), "prepare");
        if (sqlite3_step(stmt) == SQLITE_ROW)
            page_size = sqlite3_column_int64(stmt, 0);
        // Finalizing ends the read, so this connection holds no lock from it while the file is
        // changed below.
        sqlite3_finalize(stmt);
        // dbstat exists only in SQLite libraries built with it; with others this prepare fails and
        // throws.
        check(db,
              sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'history' AND pagetype = 'leaf'", -1,
                                 &stmt, nullptr),
              "prepare");
        while (sqlite3_step(stmt) == SQLITE_ROW)
            pages.push_back(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
    }
    // Reads the file past SQLite, so the record must be committed and in the main file, not in an
    // open transaction or a write-ahead log.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1: with pages of 4096 bytes, page 3 begins at 8192.
    for (const int64_t page_number : pages) {
        // The first page begins with the file's header; no table leaf does.
        const auto offset = static_cast<std::streamoff>((page_number - 1) * page_size);
        std::string page(static_cast<size_t>(page_size), '\0');
        file.seekg(offset);
        file.read(page.data(), page_size);
        const std::vector<int64_t> ids = leaf_ids(page);
        if (std::find(ids.begin(), ids.end(), history_id) == ids.end())
            continue;
        // A page type that no b-tree page has.
        file.seekp(offset);
        file.put('\0');
        // Pushes the byte out before the stream is tested, so that a write that fails late is
        // noticed too.
        file.flush();
        if (!file)
            throw std::runtime_error("cannot damage " + path_);
        // The records that shared the page are returned along with the one asked for, since the
        // damage hits them all.
        return ids;
    }
    throw std::runtime_error("no page holds history record " + std::to_string(history_id));
}

void threat_db_t::insert(const std::string& sql, std::initializer_list<db_value_t> values)
{
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), "prepare");
    // SQLite numbers its parameters from 1. More values than question marks make the bind fail and
    // throw.
    int index = 1;
    for (const auto& value : values) {
        int rc = SQLITE_OK;
        // A value that holds no number, text or blob is bound as NULL. Text and blobs are passed
        // with their length, so zero bytes inside them are kept, and SQLite takes its own copy.
        if (const auto* number = std::get_if<int64_t>(&value))
            rc = sqlite3_bind_int64(stmt, index, *number);
        else if (const auto* text = std::get_if<std::string>(&value))
            rc = sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else if (const auto* blob = std::get_if<blob_t>(&value))
            rc = sqlite3_bind_blob(stmt, index, blob->bytes.data(), static_cast<int>(blob->bytes.size()),
                                   SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_null(stmt, index);
        check(db, rc, "bind");
        ++index;
    }
    const int rc = sqlite3_step(stmt);
    // Finalized before the check, so that the statement is released even when the step failed; the
    // connection still has the error's message.
    sqlite3_finalize(stmt);
    check(db, rc, "insert");
}

} // namespace nv_test
