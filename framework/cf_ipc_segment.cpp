#include "cf_ipc_segment.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "cf_error.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The pages of large segments that have gone, kept for the next ones: a few,
// a bounded amount, each reused only for a segment that fills at least half
// of it, and only for a while: a process that builds one large frame after
// another (the master's paced report) faults them in once, but the pages
// of a burst that has passed are let go at the next segment made. Each
// process keeps only pages it mapped itself: a forked child does not have
// its parent's.
class page_pool_t {
public:
    struct pages_t {
        char* pages;
        uint64_t size;
        pid_t mapper;
    };

    static page_pool_t& instance()
    {
        static page_pool_t pool;
        return pool;
    }

    // At least `size` bytes of pages of this process's.
    pages_t take(uint64_t size)
    {
        const uint64_t wanted = (size + page - 1) / page * page;
        const pid_t self = ::getpid();
        {
            std::lock_guard<std::mutex> lock(mutex);
            own(self);
            let_go_aged(clock_type::now());
            auto best = kept.end();
            for (auto it = kept.begin(); it != kept.end(); ++it) {
                if (it->size >= wanted && it->size / 2 <= wanted && (best == kept.end() || it->size < best->size))
                    best = it;
            }
            if (best != kept.end()) {
                const pages_t taken{best->pages, best->size, self};
                forget(best);
                return taken;
            }
        }
        void* pages = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(pages, wanted, MADV_DONTFORK);
        return {static_cast<char*>(pages), wanted, self};
    }

    void give_back(char* pages, uint64_t size, pid_t mapper)
    {
        // Pages another process mapped: a forked child never had its
        // parent's, and may have mapped something of its own at their
        // address since; keeping them would hand that out to its next
        // segment, and unmapping them would tear it down.
        const pid_t self = ::getpid();
        if (mapper != self)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            own(self);
            const auto now = clock_type::now();
            let_go_aged(now);
            if (kept.size() < max_kept && kept_bytes + size <= max_kept_bytes) {
                kept.push_back({pages, size, now});
                kept_bytes += size;
                holding = true;
                return;
            }
        }
        ::munmap(pages, size);
    }

    // For every small segment made: what no segment took for a while goes, as
    // it does when a large one is made.
    void made()
    {
        if (!holding.load(std::memory_order_relaxed))
            return;
        std::lock_guard<std::mutex> lock(mutex);
        own(::getpid());
        let_go_aged(clock_type::now());
    }

private:
    struct kept_t {
        char* pages;
        uint64_t size;
        clock_type::time_point since;
    };

    static constexpr uint64_t page = 4096;
    static constexpr size_t max_kept = 4;
    static constexpr uint64_t max_kept_bytes = 64 << 20;
    // Longer than the report's pace under churn (100 ms), shorter than an
    // idle spell is worth holding memory through.
    static constexpr auto max_age = cf_ipc_segment_t::pages_kept_for;

    // A forked child starts with none.
    void own(pid_t self)
    {
        if (owner == self)
            return;
        owner = self;
        kept.clear();
        kept_bytes = 0;
        holding = false;
    }

    void let_go_aged(clock_type::time_point now)
    {
        for (auto it = kept.begin(); it != kept.end();) {
            if (now - it->since < max_age) {
                ++it;
                continue;
            }
            ::munmap(it->pages, it->size);
            it = forget(it);
        }
    }

    std::vector<kept_t>::iterator forget(std::vector<kept_t>::iterator it)
    {
        kept_bytes -= it->size;
        it = kept.erase(it);
        holding = !kept.empty();
        return it;
    }

    std::mutex mutex;
    pid_t owner = ::getpid();
    std::vector<kept_t> kept;
    uint64_t kept_bytes = 0;
    // Whether `kept` holds any, read without the lock.
    std::atomic<bool> holding{false};
};

} // namespace

void cf_ipc_segment_t::release_t::operator()(char* data) const
{
    if (mapped)
        page_pool_t::instance().give_back(data, mapped, mapper);
    else if (adopted)
        std::free(data);
    else
        delete[] data;
}

cf_ipc_segment_t::cf_ipc_segment_t(char* adopted, uint64_t size) : size_(size), bytes(adopted, release_t{0, 0, true}) {}

cf_ipc_segment_t::cf_ipc_segment_t(uint64_t size) : size_(size), bytes(nullptr, release_t{0, 0})
{
    if (size < own_pages_from) {
        page_pool_t::instance().made();
        bytes = std::unique_ptr<char, release_t>(new char[size], release_t{0, 0});
        return;
    }
    const auto taken = page_pool_t::instance().take(size);
    bytes = std::unique_ptr<char, release_t>(taken.pages, release_t{taken.size, taken.mapper});
}

std::shared_ptr<const cf_ipc_segment_t> cf_ipc_segment_t::make(const google::protobuf::MessageLite& message)
{
    return make(message.ByteSizeLong(), [&](uint8_t* at) { message.SerializeWithCachedSizesToArray(at); });
}

std::shared_ptr<const cf_ipc_segment_t> cf_ipc_segment_t::make(uint64_t size,
                                                               const std::function<void(uint8_t* bytes)>& write)
{
    // No frame's length could count it.
    if (size > UINT32_MAX)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_message");
    std::shared_ptr<cf_ipc_segment_t> segment(new cf_ipc_segment_t(size));
    write(reinterpret_cast<uint8_t*>(segment->writable()));
    return segment;
}
