#include "sn_async_threat_reader.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "sn_sqlite_base.h"

// One turn of the worker: the threats of the records from the first id
// asked for up to `covered`. After the range's last batch, the main loop
// asks for the rest of the range again, at once or, when the batch could
// not list its records and read none one by one, at the next notification.
struct sn_async_threat_reader_t::batch_t {
    int64_t covered;
    std::vector<nv::FileThreat> threats;
    bool last_of_range;
    bool rest_deferred;
};

// Everything the worker thread touches. The thread holds it too, so that a
// worker left behind finds it whole when it wakes.
struct sn_async_threat_reader_t::worker_t {
    worker_t(boost::asio::io_context& main_loop, const sn_threat_limits_t& read_limits)
        : limits(read_limits), main(&main_loop)
    {}

    void run(const std::string& path);
    void read(int64_t first, int64_t last);
    batch_t read_batch(int64_t first, int64_t last);
    nv::FileThreat read_threat(int64_t history_id);
    // Posts `handler` to the main loop while the owner is there.
    template <class Handler> void to_main(Handler handler);

    const sn_threat_limits_t limits;
    boost::asio::io_context loop;
    const std::shared_ptr<sn_sqlite_interrupt_t> interrupt = std::make_shared<sn_sqlite_interrupt_t>();
    // Created, used and destroyed on the worker only.
    std::unique_ptr<sn_threat_reader_t> reader;
    // The owner's handlers, set before the thread starts. Wrapped with the
    // owner's alive flag, which is read on the main loop only.
    std::function<void(batch_t&)> batch_read;
    std::function<void(std::exception_ptr)> run_failed;
    // Batches handed to the main loop and not yet taken there.
    std::atomic<int> untaken{0};

    std::mutex mutex;
    std::condition_variable end_signal;
    // The main loop until the owner lets go: a worker left behind must not
    // post to a loop that may be gone by the time it wakes.
    boost::asio::io_context* main;
    bool ended = false;
    bool left_behind = false;
};

namespace {

// Workers left behind whose thread has not ended; changed under their
// worker's mutex.
std::atomic<int> left_behind_count{0};

void log_read_failure(int64_t history_id, const std::exception& e)
{
    CF_LOG(cf_error, "Cannot read threat: history_id=" << history_id << ": " << cf_exception_text(e));
}

void log_list_failure(int64_t first, int64_t last, const std::exception& e)
{
    CF_LOG(cf_warning, "Cannot list threats, reading them one by one: history_id=" << first << ".." << last << ": "
                                                                                   << cf_exception_text(e));
}

// The ids from `first` on, at most `count` of them and none past `last`.
std::vector<int64_t> consecutive_ids(int64_t first, int64_t last, size_t count)
{
    std::vector<int64_t> ids;
    for (int64_t id = first; ids.size() < count; ++id) {
        ids.push_back(id);
        if (id == last)
            break;
    }
    return ids;
}

} // namespace

template <class Handler> void sn_async_threat_reader_t::worker_t::to_main(Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (main)
        boost::asio::post(*main, std::move(handler));
}

void sn_async_threat_reader_t::worker_t::run(const std::string& path)
{
    std::exception_ptr failure;
    bool for_callback = false; // a runtime error, else one to raise again
    try {
        reader = std::make_unique<sn_threat_reader_t>(path, interrupt, limits);
        const auto work = boost::asio::make_work_guard(loop);
        loop.run();
    } catch (const std::runtime_error&) {
        // A database opened while the reader stops ends with SQLITE_INTERRUPT:
        // nothing to report then.
        failure = interrupt->requested() ? nullptr : std::current_exception();
        for_callback = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Handed over once this thread has left the handler, so that the main
    // loop alone holds the exception from then on: the error text is built
    // inside the exception object there.
    if (failure && for_callback)
        to_main([report = run_failed, e = std::move(failure)] { report(e); });
    else if (failure)
        to_main([e = std::move(failure)] { std::rethrow_exception(e); });
    reader.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        if (left_behind)
            --left_behind_count;
    }
    end_signal.notify_all();
}

void sn_async_threat_reader_t::worker_t::read(int64_t first, int64_t last)
{
    for (;;) {
        batch_t batch = read_batch(first, last);
        if (interrupt->requested())
            return;
        // The worker goes on with the range while the main loop has taken
        // all but one of its batches, so that it does not wait for each.
        batch.last_of_range = batch.covered == last || batch.rest_deferred || untaken.load() + 1 >= batches_ahead;
        ++untaken;
        const bool done = batch.last_of_range;
        const int64_t next = done ? last : batch.covered + 1;
        to_main([hand_over = batch_read, batch = std::move(batch)]() mutable { hand_over(batch); });
        if (done)
            return;
        first = next;
    }
}

sn_async_threat_reader_t::batch_t sn_async_threat_reader_t::worker_t::read_batch(int64_t first, int64_t last)
{
    batch_t batch{last, {}, false, false};
    // A single id needs no list: the read of one that does not exist finds
    // nothing either.
    std::vector<int64_t> ids{first};
    bool listed = true;
    if (first != last) {
        try {
            ids = reader->history_ids(first, last, batch_records);
            if (ids.size() == batch_records)
                batch.covered = ids.back();
        } catch (const std::runtime_error& e) {
            if (interrupt->requested())
                return batch;
            // A listing that fails (a damaged page on its way, the work
            // limit) says nothing of the records themselves: the next ids
            // are read one by one, each failure costing its threat only.
            log_list_failure(first, last, e);
            ids = consecutive_ids(first, last, batch_records);
            batch.covered = ids.back();
            listed = false;
        }
    }
    size_t bytes = 0;
    for (const int64_t id : ids) {
        nv::FileThreat threat = read_threat(id);
        if (interrupt->requested())
            break;
        if (threat.IsInitialized()) {
            bytes += threat.ByteSizeLong();
            batch.threats.push_back(std::move(threat));
        }
        if (bytes >= static_cast<size_t>(limits.bytes)) {
            batch.covered = id;
            break;
        }
    }
    // Ids read one by one that gave nothing may be a gap of any length
    // between records: the rest of the range waits for the next
    // notification rather than keep the worker walking through it.
    batch.rest_deferred = !listed && batch.threats.empty();
    return batch;
}

nv::FileThreat sn_async_threat_reader_t::worker_t::read_threat(int64_t history_id)
{
    try {
        return reader->get_threat(history_id);
    } catch (const std::runtime_error& e) {
        // One record that cannot be read costs that threat only; the reader
        // goes on with the next one.
        if (!interrupt->requested())
            log_read_failure(history_id, e);
    }
    return {};
}

sn_async_threat_reader_t::sn_async_threat_reader_t(boost::asio::io_context& main_loop,
                                                   const boost::filesystem::path& db_path,
                                                   threat_callback_t threat_callback, error_callback_t error_callback,
                                                   const sn_threat_limits_t& limits)
    : on_threat(std::move(threat_callback)), on_error(std::move(error_callback)),
      worker(std::make_shared<worker_t>(main_loop, limits))
{
    worker->batch_read = wrap([this](batch_t& batch) { batch_read(batch); });
    worker->run_failed = wrap([this](std::exception_ptr e) { run_failed(std::move(e)); });
    if (left_behind_count.load() >= max_left_behind) {
        worker->to_main([report = worker->run_failed] {
            report(std::make_exception_ptr(
                std::runtime_error(std::to_string(max_left_behind) + " readers are left behind, no new one starts")));
        });
        return;
    }
    thread = std::thread([shared = worker, path = db_path.string()] { shared->run(path); });
}

sn_async_threat_reader_t::~sn_async_threat_reader_t()
{
    if (!thread.joinable())
        return;
    worker->interrupt->request();
    try {
        worker->loop.stop();
    } catch (...) {
    }
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(worker->mutex);
        ended = worker->end_signal.wait_for(lock, stop_wait, [this] { return worker->ended; });
        worker->main = nullptr;
        if (!ended) {
            worker->left_behind = true;
            ++left_behind_count;
        }
    }
    if (ended) {
        thread.join();
        return;
    }
    thread.detach();
    CF_LOG(cf_error, "Threats database: the reader did not end within " << stop_wait.count()
                                                                        << " s and is left to end on its own");
}

void sn_async_threat_reader_t::get_threat(int64_t history_id)
{
    if (failed)
        return;
    for (const auto& range : deferred.ranges())
        waiting.add(range.first, range.last);
    deferred.clear();
    waiting.add(history_id);
    read_next();
}

void sn_async_threat_reader_t::read_next()
{
    if (reading_last || failed || waiting.empty())
        return;
    const auto range = waiting.take_first();
    reading_last = range.last;
    boost::asio::post(worker->loop, [shared = worker.get(), range] { shared->read(range.first, range.last); });
}

void sn_async_threat_reader_t::batch_read(batch_t& batch)
{
    --worker->untaken;
    if (batch.last_of_range && reading_last) {
        if (batch.covered < *reading_last)
            (batch.rest_deferred ? deferred : waiting).add(batch.covered + 1, *reading_last);
        reading_last.reset();
        read_next();
    }
    // A callback may end this reader: nothing of it is touched after one.
    const threat_callback_t report = on_threat;
    for (auto& threat : batch.threats)
        report(std::move(threat));
}

void sn_async_threat_reader_t::run_failed(std::exception_ptr e)
{
    failed = true;
    waiting.clear();
    deferred.clear();
    reading_last.reset();
    on_error(std::move(e));
}
