// A frame's bytes: a large one lives in pages of its own, which the next
// large frame reuses while they are fresh, and which go once a burst of
// large frames has passed.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto small = frame_of(100);
    EXPECT_FALSE(mapped_at(first_pages));
}

} // namespace
