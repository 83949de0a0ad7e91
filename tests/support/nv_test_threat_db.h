#pragma once
// A threat database as the Prober keeps it, in a real SQLite file written
// through a connection of the test's own, which can also hold the
// database's write lock.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace nv_test {

struct blob_t {
    std::string bytes;
};
// A column value: NULL, an integer, text or a blob.
using db_value_t = std::variant<std::monostate, int64_t, std::string, blob_t>;
constexpr std::monostate null{};

struct threat_row_t {
    int64_t threat_id = 1;
    db_value_t moment = int64_t{1000};
    db_value_t owner_uid = null;
    db_value_t owner_user = null;
    db_value_t sha1 = null;
    db_value_t sha256 = null;
};

// A DETECT by the Prober unless a test says otherwise.
struct history_row_t {
    int64_t history_id = 1;
    int64_t threat_id = 1;
    db_value_t event = int64_t{1};
    db_value_t moment = int64_t{100};
    db_value_t origin = int64_t{3};
    db_value_t origin_pid = int64_t{42};
    db_value_t error_code = null;
    db_value_t error_what = null;
    db_value_t scanreport = null;
    db_value_t neutralized = null;
};

// A serialized scan report of `object`.
blob_t scan_report(const std::string& object);

// Opens the FIFO at `path` for writing and closes it again: a reader that
// waits in its open goes on and reads the end at once.
void release_fifo(const std::string& path);

class threat_db_t {
public:
    // Creates the file with the tables `threat` and `history`.
    explicit threat_db_t(const std::string& path);
    ~threat_db_t();
    threat_db_t(const threat_db_t&) = delete;
    threat_db_t& operator=(const threat_db_t&) = delete;

    const std::string& path() const { return path_; }
    void exec(const std::string& sql);
    void add(const threat_row_t& row);
    void add(const history_row_t& row);
    // Holds the write lock (BEGIN EXCLUSIVE) until unlock (COMMIT): readers
    // get SQLITE_BUSY meanwhile.
    void lock() { exec("BEGIN EXCLUSIVE"); }
    void unlock() { exec("COMMIT"); }
    // Damages the file as a disk might: the page of the history table that
    // holds record `history_id` becomes one that SQLite cannot read, so that
    // every read that reaches it fails with SQLITE_CORRUPT. Returns the ids
    // of the records that page held, ascending. Nothing may be written
    // afterwards.
    std::vector<int64_t> damage_history_page(int64_t history_id);

private:
    void insert(const std::string& sql, std::initializer_list<db_value_t> values);

    std::string path_;
    sqlite3* db = nullptr;
};

} // namespace nv_test
