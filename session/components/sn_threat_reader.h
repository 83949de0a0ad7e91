#pragma once
// Reads one threat with its history from the Prober's threat database.
// Lives on one thread from construction to destruction. What one read may
// cost is bounded, so that a database that is huge, or whose history never
// ends, cannot hold the reader or fill the memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "threat.pb.h"

class sn_sqlite_base_t;
class sn_sqlite_interrupt_t;
class sn_sqlite_stmt_t;

// What one read of the threat database may cost.
struct sn_threat_limits_t {
    // History records read for one threat, skipped ones included: a
    // real threat has a handful of events.
    int events = 256;
    // The encoded size of one threat, and so the largest value read: far
    // below the 64 MiB maximum of the links the threat then travels,
    // session to master to HubD, each hop adding a few bytes, and room
    // for a scan report that lists an archive's items.
    int bytes = 4 * 1024 * 1024;
    // SQLite's virtual-machine steps for one read (about 2 s here): ends
    // a history that never ends where its ORDER BY must sort every row
    // first, before its temporary files and memory grow far, and leaves
    // room for a full scan of millions of history records.
    uint64_t work = 100'000'000;
};

class sn_threat_reader_t {
public:
    // Opens the database read-only and prepares the queries; throws what
    // sn_sqlite_base_t::open and prepare throw. `interrupt` ends busy waits
    // and a running read.
    explicit sn_threat_reader_t(const std::string& path, std::shared_ptr<sn_sqlite_interrupt_t> interrupt = {},
                                const sn_threat_limits_t& limits = sn_threat_limits_t());

    // The threat of the history record `history_id`; empty (no field set)
    // when no record matches or the threat has no DETECT event, also when a
    // value of its own row, or that row with its DETECT event alone, is
    // beyond the byte limit. A history beyond the limits is cut there with a
    // Warning, but the detection is kept: a DETECT event whose error text or
    // report does not fit goes without them, and the report of the first
    // one then takes the room that the rest of the history leaves, cut to
    // it; a Warning says which. Throws the database's errors and
    // std::runtime_error "Cannot parse scanreport", after the library's
    // Error line (cf_missing_fields_text) for a report that lacks a
    // required field.
    nv::FileThreat get_threat(int64_t history_id);

    // The ids of the history records from `first` to `last`, ascending, at
    // most `count` of them. Throws the database's errors.
    std::vector<int64_t> history_ids(int64_t first, int64_t last, size_t count);

private:
    struct walk_t;

    // Whether no value of the row's first `columns` is beyond the byte limit.
    bool fits(const sn_sqlite_stmt_t& row, int columns) const;
    // Whether `event` fits the room the walk leaves.
    bool fits(const nv::FileEvent& event, const walk_t& walk) const;
    void skip_threat(nv::FileThreat& threat, int64_t history_id);
    bool threat_row(sn_sqlite_stmt_t& row, nv::FileThreat& threat, int64_t history_id);
    // False where the walk ends.
    bool history_row(sn_sqlite_stmt_t& row, walk_t& walk);
    bool keep_detect(nv::FileEvent event, int64_t history_id, walk_t& walk);
    void find_detect(walk_t& walk);
    void put_back_report(walk_t& walk);

    sn_threat_limits_t limits;
    std::shared_ptr<sn_sqlite_base_t> db;
    std::shared_ptr<sn_sqlite_stmt_t> threat_stmt;
    std::shared_ptr<sn_sqlite_stmt_t> history_stmt;
    std::shared_ptr<sn_sqlite_stmt_t> detect_stmt;
    std::shared_ptr<sn_sqlite_stmt_t> ids_stmt;
};
