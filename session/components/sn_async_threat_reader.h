#pragma once
// The threat reader on a worker thread of its own, the program's only second
// thread, so that database reads and their waits on a busy database never
// hold up the session's event loop. The ids to read wait on the main loop,
// coalesced, so that a reader that is busy or failed holds no more memory
// for a million announcements than for one; the worker reads them a batch
// at a time and hands the threats back as a handler posted to the main
// loop, where the callbacks are called and kept. What the worker uses is
// shared with it, so that a worker stuck past the destructor's wait can be
// left behind without anything being freed under it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "sn_callback_wrapper.h"
#include "sn_history_ranges.h"
#include "sn_threat_reader.h"
#include "threat.pb.h"

class sn_async_threat_reader_t : sn_callback_wrapper_t {
public:
    using threat_callback_t = std::function<void(nv::FileThreat)>;
    using error_callback_t = std::function<void(std::exception_ptr)>;

    // The destructor's wait for the worker. Asked to stop, a worker ends a
    // busy wait or a running statement at once; one still running after
    // this is stuck in a system call (an open that blocks), which the
    // session's loop must not wait out, nor the session's 25 s kill grace.
    static constexpr auto stop_wait = std::chrono::seconds(2);
    // History records listed and read in one turn of the worker, whose
    // threats are then handed back together (also no more than about two
    // threats' byte limit).
    static constexpr size_t batch_records = 64;
    // Batches the worker reads ahead of the main loop: it need not wait for
    // each to be taken, and what waits there stays within two batches.
    static constexpr int batches_ahead = 2;
    // Workers left behind that may still run, in the whole process. With as
    // many, a new reader starts none and fails as a database that cannot be
    // opened: a database that keeps its workers stuck costs neither threads
    // nor waits of the loop without end.
    static constexpr int max_left_behind = 4;

    // Starts the worker, which opens the database, and returns at once. When
    // the database cannot be opened, or `max_left_behind` workers are left
    // behind, `on_error` is called on `main_loop` and reads are never
    // answered.
    sn_async_threat_reader_t(boost::asio::io_context& main_loop, const boost::filesystem::path& db_path,
                             threat_callback_t on_threat, error_callback_t on_error,
                             const sn_threat_limits_t& limits = sn_threat_limits_t());
    // Ends a read in progress, busy waits included, and joins the worker,
    // or leaves it behind with an Error line when it does not end within
    // `stop_wait`; ids still waiting are dropped, and nothing the worker
    // does afterwards reaches the main loop.
    ~sn_async_threat_reader_t();
    sn_async_threat_reader_t(const sn_async_threat_reader_t&) = delete;
    sn_async_threat_reader_t& operator=(const sn_async_threat_reader_t&) = delete;

    // Asks for the threat of the history record `history_id`: `on_threat`
    // runs on the main loop with a complete threat, or never: not for a
    // record that the reader skips or cannot read (logged with its history
    // id). Waiting ids are read in ascending order, each once however often
    // it was asked for. Where the records of a range cannot be listed, its
    // next ids are read one by one; when none of them gives a threat, the
    // rest of the range waits for the next call. Once the database has
    // failed to open, ids are dropped at once.
    void get_threat(int64_t history_id);

private:
    struct worker_t;
    struct batch_t;

    void read_next();
    void batch_read(batch_t& batch);
    void run_failed(std::exception_ptr e);

    threat_callback_t on_threat;
    error_callback_t on_error;
    sn_history_ranges_t waiting;
    // What failed listings left, waiting for the next call.
    sn_history_ranges_t deferred;
    // The last id of the range the worker reads now; empty while it is idle.
    std::optional<int64_t> reading_last;
    bool failed = false;
    std::shared_ptr<worker_t> worker;
    std::thread thread;
};
