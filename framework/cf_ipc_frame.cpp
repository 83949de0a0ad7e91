#include "cf_ipc_frame.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "cf_error.h"

namespace {

// The pages of large frames that have gone, kept for the next ones: a few,
// a bounded amount, each reused only for a frame that fills at least half
// of it. Each process keeps its own: a forked child does not have them.
class page_pool_t {
public:
    static page_pool_t& instance()
    {
        static page_pool_t pool;
        return pool;
    }

    // At least `size` bytes of pages, and how many.
    std::pair<char*, uint64_t> take(uint64_t size)
    {
        const uint64_t wanted = (size + page - 1) / page * page;
        {
            std::lock_guard<std::mutex> lock(mutex);
            own();
            auto best = kept.end();
            for (auto it = kept.begin(); it != kept.end(); ++it) {
                if (it->second >= wanted && it->second / 2 <= wanted &&
                    (best == kept.end() || it->second < best->second))
                    best = it;
            }
            if (best != kept.end()) {
                const auto taken = *best;
                kept_bytes -= taken.second;
                kept.erase(best);
                return taken;
            }
        }
        void* pages = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(pages, wanted, MADV_DONTFORK);
        return {static_cast<char*>(pages), wanted};
    }

    void give_back(char* pages, uint64_t size)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Pages of the parent's, which a forked child never had.
            if (owner != ::getpid())
                return;
            if (kept.size() < max_kept && kept_bytes + size <= max_kept_bytes) {
                kept.emplace_back(pages, size);
                kept_bytes += size;
                return;
            }
        }
        ::munmap(pages, size);
    }

private:
    static constexpr uint64_t page = 4096;
    static constexpr size_t max_kept = 4;
    static constexpr uint64_t max_kept_bytes = 64 << 20;

    // A forked child starts with none.
    void own()
    {
        const pid_t self = ::getpid();
        if (owner == self)
            return;
        owner = self;
        kept.clear();
        kept_bytes = 0;
    }

    std::mutex mutex;
    pid_t owner = ::getpid();
    std::vector<std::pair<char*, uint64_t>> kept;
    uint64_t kept_bytes = 0;
};

} // namespace

void cf_ipc_frame_t::release_t::operator()(char* data) const
{
    if (mapped)
        page_pool_t::instance().give_back(data, mapped);
    else
        delete[] data;
}

// The array is left uninitialized: the header and the body fill all of it.
cf_ipc_frame_t::cf_ipc_frame_t(uint32_t body_size) : body(body_size), bytes(nullptr, release_t{0})
{
    const uint64_t size = sizeof(uint32_t) + uint64_t{body_size};
    if (size < own_pages_from) {
        bytes = std::unique_ptr<char, release_t>(new char[size], release_t{0});
        return;
    }
    const auto [pages, mapped] = page_pool_t::instance().take(size);
    bytes = std::unique_ptr<char, release_t>(pages, release_t{mapped});
}

std::shared_ptr<const cf_ipc_frame_t> cf_ipc_frame_t::make(const google::protobuf::MessageLite& message,
                                                           uint64_t max_size)
{
    return make(
        message.ByteSizeLong(), [&](uint8_t* body) { message.SerializeWithCachedSizesToArray(body); }, max_size);
}

std::shared_ptr<const cf_ipc_frame_t>
cf_ipc_frame_t::make(uint64_t size, const std::function<void(uint8_t* body)>& write, uint64_t max_size)
{
    // Compared before it is narrowed: 4 GiB + 10 must not pass as 10.
    if (size > max_size || size > UINT32_MAX)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_message");
    const auto body = static_cast<uint32_t>(size);
    std::shared_ptr<cf_ipc_frame_t> frame(new cf_ipc_frame_t(body));
    std::memcpy(frame->bytes.get(), &body, sizeof body);
    write(reinterpret_cast<uint8_t*>(frame->bytes.get() + sizeof body));
    return frame;
}
