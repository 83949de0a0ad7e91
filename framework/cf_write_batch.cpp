#include "cf_write_batch.h"

#include <utility>

namespace {

thread_local cf_write_batch_t* in_force = nullptr;

} // namespace

cf_write_batch_t::cf_write_batch_t() : outer(in_force) { in_force = this; }

cf_write_batch_t::~cf_write_batch_t()
{
    in_force = outer;
    for (auto& write : take())
        write();
}

cf_write_batch_t* cf_write_batch_t::current() { return in_force; }

std::deque<cf_write_batch_t::write_t> cf_write_batch_t::take() { return std::exchange(writes, {}); }
