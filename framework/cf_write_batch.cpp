/*
 * Keeps the thread's batches as a stack linked through `outer`, with in_force at its top, so
 * batches must be destroyed in the reverse order of their creation.
 */
#include "cf_write_batch.h"

#include <utility>

namespace {

thread_local cf_write_batch_t* in_force = nullptr;

} // namespace

cf_write_batch_t::cf_write_batch_t() : outer(in_force) { in_force = this; }

cf_write_batch_t::~cf_write_batch_t()
{
    // Restored before the writes run, so that a write asking for current() finds the outer batch,
    // not this one.
    in_force = outer;
    for (auto& write : take())
        write();
}

cf_write_batch_t* cf_write_batch_t::current() { return in_force; }

std::deque<cf_write_batch_t::write_t> cf_write_batch_t::take()
{
    std::deque<write_t> all;
    // Emptying the member keeps the destructor from running these writes again.
    for (auto& deferred : std::exchange(writes, {}))
        all.push_back(std::move(deferred.write));
    return all;
}

std::deque<cf_write_batch_t::write_t> cf_write_batch_t::take(bool timed)
{
    std::deque<write_t> taken;
    std::deque<deferred_t> rest;
    for (auto& deferred : writes) {
        if (deferred.timed == timed)
            taken.push_back(std::move(deferred.write));
        else
            rest.push_back(std::move(deferred));
    }
    writes = std::move(rest);
    return taken;
}
