#pragma once
// Writes held back while one change goes to many links. A link that takes
// part (cf_basic_ipc_link_t::batch_writes) and is sent to while a batch is
// in force queues what it is sent, as always, but leaves the write to the
// batch: its owner writes the links afterwards, in order, in slices it
// paces, rather than all of them inside the call that made the change.
// Each link keeps its order: anything it sends before its turn writes
// what waits, and its turn then finds nothing left.
// Event-loop thread only: the batch in force is the thread's.

#include <deque>
#include <functional>

#include "cf_loop_account.h"

class cf_write_batch_t {
public:
    using write_t = std::function<void()>;

    // In force until it goes; an outer one is again afterwards.
    cf_write_batch_t();
    // Writes what nobody took: nothing sent is left unwritten.
    ~cf_write_batch_t();
    cf_write_batch_t(const cf_write_batch_t&) = delete;
    cf_write_batch_t& operator=(const cf_write_batch_t&) = delete;

    // The batch in force on this thread; none.
    static cf_write_batch_t* current();
    // A link's write, once per link and batch, in the order they were
    // first sent to; `account` is whose the link's time is (none: its
    // writes are not timed).
    void defer(write_t write, cf_loop_account_t* account = nullptr)
    {
        writes.push_back({std::move(write), account != nullptr});
    }
    // The writes left to the caller, which runs each once: all of them, or
    // those of the links whose time is timed (`timed`), or the others, so
    // that an owner may write some at once and pace the rest.
    std::deque<write_t> take();
    std::deque<write_t> take(bool timed);

private:
    struct deferred_t {
        write_t write;
        bool timed;
    };

    cf_write_batch_t* const outer;
    std::deque<deferred_t> writes;
};
