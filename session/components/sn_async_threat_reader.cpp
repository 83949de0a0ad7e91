#include "sn_async_threat_reader.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "sn_sqlite_base.h"
#include "sn_threat_reader.h"

sn_async_threat_reader_t::sn_async_threat_reader_t(boost::asio::io_context& loop,
                                                   const boost::filesystem::path& db_path, error_callback_t on_error)
    : main_loop(loop), interrupt(std::make_shared<sn_sqlite_interrupt_t>())
{
    worker = std::thread(&sn_async_threat_reader_t::run, this, db_path.string(), std::move(on_error));
}

sn_async_threat_reader_t::~sn_async_threat_reader_t()
{
    interrupt->request();
    try {
        own_loop.stop();
    } catch (...) {
    }
    try {
        if (worker.joinable())
            worker.join();
    } catch (...) {
    }
    reader.reset();
}

void sn_async_threat_reader_t::get_threat(int64_t history_id, threat_callback_t callback)
{
    boost::asio::post(own_loop, [this, history_id, callback = std::move(callback)]() mutable {
        read(history_id, std::move(callback));
    });
}

template <class Callback> void sn_async_threat_reader_t::release_on_main(Callback callback)
{
    boost::asio::post(main_loop, [released = std::move(callback)] {});
}

void sn_async_threat_reader_t::run(const std::string& path, error_callback_t on_error)
{
    std::exception_ptr failure;
    bool for_callback = false; // a runtime error, else one to raise again
    try {
        reader = std::make_unique<sn_threat_reader_t>(path, interrupt);
        const auto work = boost::asio::make_work_guard(own_loop);
        own_loop.run();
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
        boost::asio::post(main_loop,
                          [report = std::exchange(on_error, nullptr), e = std::move(failure)] { report(e); });
    else if (failure)
        boost::asio::post(main_loop, [e = std::move(failure)] { std::rethrow_exception(e); });
    reader.reset();
    if (on_error)
        release_on_main(std::move(on_error));
}

void sn_async_threat_reader_t::read(int64_t history_id, threat_callback_t callback)
{
    nv::FileThreat threat;
    try {
        threat = reader->get_threat(history_id);
    } catch (const std::runtime_error& e) {
        // One record that cannot be read costs that threat only; the reader
        // goes on with the next notification.
        if (!interrupt->requested())
            CF_LOG(cf_error, "Cannot read threat: history_id=" << history_id << ": " << cf_exception_text(e));
        threat.Clear();
    }
    if (!threat.IsInitialized()) {
        release_on_main(std::move(callback));
        return;
    }
    boost::asio::post(main_loop, [callback = std::move(callback), threat = std::move(threat)]() mutable {
        callback(std::move(threat));
    });
}
