// A frame's bytes: a large one lives in pages of its own, which the next
// large frame reuses while they are fresh, and which go once a burst of
// large frames has passed; a forked child, which does not have its
// parent's, never takes them for its own.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cf_ipc_frame.h"

namespace {

constexpr uint64_t large = 8 << 20;

std::shared_ptr<const cf_ipc_frame_t> frame_of(uint64_t size)
{
    return cf_ipc_frame_t::make(size, [size](uint8_t* body) { std::memset(body, 'f', size); });
}

// Whether a mapping of this process begins at `address`.
bool mapped_at(const char* address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        uintptr_t begin = 0;
        fields >> std::hex >> begin;
        if (begin == reinterpret_cast<uintptr_t>(address))
            return true;
    }
    return false;
}

TEST(IpcFrame, PagesOfALargeFrameAreReusedWhileFreshAndLetGoOnceTheBurstHasPassed)
{
    const char* first_pages = nullptr;
    {
        const auto first = frame_of(large);
        first_pages = first->data();
        EXPECT_EQ(std::string(first->data() + sizeof(uint32_t), 3), "fff");
    }
    // Kept after it has gone, and taken by the next large frame.
    EXPECT_TRUE(mapped_at(first_pages));
    {
        const auto second = frame_of(large - 4096);
        EXPECT_EQ(second->data(), first_pages);
    }
    // The burst has passed: small frames go on, and the pages go.
    std::this_thread::sleep_for(cf_ipc_frame_t::pages_kept_for + std::chrono::milliseconds(100));
    const auto small = frame_of(100);
    EXPECT_FALSE(mapped_at(first_pages));
}

// How a forked child of the test below ends; anything but `intact` (or a
// signal) is a fault.
enum child_end_t {
    intact = 0,
    address_taken = 10, // something of the child's was where the frame was
    not_mapped,         // the child could not map its memory there
    overwritten,        // a frame of the child's wrote into that memory
};

const char* describe(int status)
{
    if (WIFSIGNALED(status))
        return "killed by a signal";
    switch (WEXITSTATUS(status)) {
    case intact: return "intact";
    case address_taken: return "the address was taken";
    case not_mapped: return "could not map at the address";
    case overwritten: return "overwritten";
    default: return "unknown exit status";
    }
}

constexpr char pattern = 'c';

bool holds_pattern(const char* memory, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (memory[i] != pattern)
            return false;
    }
    return true;
}

// In a forked child: makes a frame of its own (large, or small while the
// pool it inherited holds pages), lets the inherited frame go, maps memory
// of its own where that frame was, makes a large frame, and waits past the
// time the pool keeps pages, making frames after it. The memory must stay
// the child's own: neither written by a frame nor unmapped.
int in_child(std::shared_ptr<const cf_ipc_frame_t> inherited, bool large_first, uint64_t next_size)
{
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    char* const where = const_cast<char*>(inherited->data());
    const size_t length = (inherited->size() + page - 1) / page * page;
    // The frame's pages did not come with the fork. Held first, so that
    // the child's own frames are not placed there.
    if (::mmap(where, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != where)
        return address_taken;
    const auto own = frame_of(large_first ? large : 100);
    inherited.reset();
    // Over the child's own hold.
    if (::mmap(where, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != where)
        return not_mapped;
    std::memset(where, pattern, length);
    auto next = frame_of(next_size);
    if (!holds_pattern(where, length))
        return overwritten;
    next.reset();
    std::this_thread::sleep_for(cf_ipc_frame_t::pages_kept_for + std::chrono::milliseconds(100));
    // What has aged goes as frames are made.
    const auto small_after = frame_of(100);
    const auto large_after = frame_of(next_size);
    return holds_pattern(where, length) ? intact : overwritten;
}

// A forked child that has made a frame lets a large frame it inherited go:
// its pages were its parent's, which the child does not have, and the
// child may have mapped something of its own there since. The child never
// hands them out to its own frames nor unmaps them.
TEST(IpcFrame, AForkedChildNeverTakesPagesItsParentMapped)
{
    const uint64_t inherited_size = 256 << 10;
    const struct {
        const char* name;
        bool large_first;   // the child's first frame
        uint64_t next_size; // its large frame after the inherited one went
    } rows[] = {
        {"a large frame first; the next would fit the inherited pages", true, inherited_size},
        {"a large frame first; the next would not fit them", true, 4 * inherited_size},
        {"a small frame first, the pool holding pages; the next would fit", false, inherited_size},
        {"a small frame first, the pool holding pages; the next would not fit", false, 4 * inherited_size},
    };
    auto inherited = frame_of(inherited_size);
    // Pages in the pool when the children are forked.
    const char* kept_pages = nullptr;
    {
        const auto kept = frame_of(inherited_size);
        kept_pages = kept->data();
    }
    ASSERT_TRUE(mapped_at(kept_pages));

    // All children wait at once.
    std::vector<pid_t> children;
    for (const auto& row : rows) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(in_child(std::move(inherited), row.large_first, row.next_size));
        children.push_back(child);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == intact) << describe(status);
    }
    // The parent's own frame is untouched.
    EXPECT_EQ(std::string(inherited->data() + sizeof(uint32_t), 3), "fff");
}

} // namespace
