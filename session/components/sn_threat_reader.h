#pragma once
// Reads one threat with its history from the Prober's threat database.
// Lives on one thread from construction to destruction.

#include <cstdint>
#include <memory>
#include <string>

#include "threat.pb.h"

class sn_sqlite_interrupt_t;
class sn_sqlite_stmt_t;

class sn_threat_reader_t {
public:
    // Opens the database read-only and prepares both queries; throws what
    // sn_sqlite_base_t::open and prepare throw. `interrupt` ends busy waits.
    explicit sn_threat_reader_t(const std::string& path, std::shared_ptr<sn_sqlite_interrupt_t> interrupt = {});

    // The threat of the history record `history_id`; empty (no field set)
    // when no record matches or the threat is skipped. Throws the database's
    // errors and std::runtime_error "Cannot parse scanreport".
    nv::FileThreat get_threat(int64_t history_id);

private:
    bool threat_row(sn_sqlite_stmt_t& row, nv::FileThreat& threat);
    bool history_row(sn_sqlite_stmt_t& row, nv::FileThreat& threat, bool& detect_seen);

    std::shared_ptr<sn_sqlite_stmt_t> threat_stmt;
    std::shared_ptr<sn_sqlite_stmt_t> history_stmt;
};
