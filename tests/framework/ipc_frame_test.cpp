// A frame's bytes: a large one lives in pages of its own, which the next
// large frame reuses while they are fresh, and which go once a burst of
// large frames has passed; a forked child, which does not have its
// parent's, never takes them for its own. A frame assembled from shared
// segments is the serializer's frame of the same message.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cf_error.h"
#include "cf_ipc_frame.h"
#include "hubd_public_ipc.pb.h"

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

// --- Frames assembled from segments ---

using message_t = nv::Hubd2PublicMessage;

std::string framed(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

// What a link writes of `frame`: its runs in order.
std::string bytes_of(const cf_ipc_frame_t& frame)
{
    std::string bytes;
    frame.for_each_run([&](const char* data, uint64_t size, const cf_ipc_segment_t*) { bytes.append(data, size); });
    return bytes;
}

// A map of `options` options of about 40 bytes each.
nv::LexMap map_of(size_t options, char key)
{
    nv::LexMap map;
    for (size_t i = 0; i < options; ++i) {
        auto* option = map.add_option();
        option->set_key(std::string(1, key) + std::to_string(i));
        option->mutable_value()->add_item(std::string(32, key));
    }
    return map;
}

// A frame assembled field by field is, byte for byte, what the serializer
// makes of the same message, and refers to the segments it is given rather
// than copying them: its own bytes are the length, the small fields and the
// keys and lengths.
TEST(IpcFrame, AFrameAssembledFromSegmentsIsTheSerializersFrame)
{
    const auto small = cf_ipc_segment_t::make(map_of(1, 's'));
    const auto empty = cf_ipc_segment_t::make(nv::LexMap());
    const auto big = cf_ipc_segment_t::make(map_of(3000, 'l')); // past 64 KiB: pages of its own
    nv::AppConfig config_message;
    config_message.set_app(nv::APP_SIFTER);
    const auto config = cf_ipc_segment_t::make(config_message);
    const std::string certificate_bytes(5000, 'c');
    const auto certificate = cf_ipc_segment_t::make(certificate_bytes.size(), [&](uint8_t* at) {
        std::memcpy(at, certificate_bytes.data(), certificate_bytes.size());
    });
    ASSERT_GT(big->size(), uint64_t{64} << 10);

    const struct {
        const char* name;
        std::function<void(message_t&)> fill;
        std::function<void(cf_ipc_frame_t::builder_t&)> assemble;
        std::vector<const cf_ipc_segment_t*> segments;
    } rows[] = {
        {"the tag alone", [](message_t&) {}, [](cf_ipc_frame_t::builder_t&) {}, {}},
        {"one small map",
         [](message_t& m) { *m.mutable_active_map() = map_of(1, 's'); },
         [&](cf_ipc_frame_t::builder_t& b) { b.segment(message_t::kActiveMapFieldNumber, small); },
         {small.get()}},
        {"three maps, the middle one empty and the last one large",
         [](message_t& m) {
             *m.mutable_active_map() = map_of(1, 's');
             m.mutable_hardcoded_map();
             *m.mutable_master_map() = map_of(3000, 'l');
         },
         [&](cf_ipc_frame_t::builder_t& b) {
             b.segment(message_t::kActiveMapFieldNumber, small)
                 .segment(message_t::kHardcodedMapFieldNumber, empty)
                 .segment(message_t::kMasterMapFieldNumber, big);
         },
         {small.get(), empty.get(), big.get()}},
        {"a large map given twice",
         [](message_t& m) {
             *m.mutable_hardcoded_map() = map_of(3000, 'l');
             *m.mutable_master_map() = map_of(3000, 'l');
         },
         [&](cf_ipc_frame_t::builder_t& b) {
             b.segment(message_t::kHardcodedMapFieldNumber, big).segment(message_t::kMasterMapFieldNumber, big);
         },
         {big.get(), big.get()}},
        {"a configuration and a revision of 0",
         [&](message_t& m) {
             *m.mutable_config() = config_message;
             m.set_config_revision(0);
         },
         [&](cf_ipc_frame_t::builder_t& b) {
             b.segment(message_t::kConfigFieldNumber, config).varint(message_t::kConfigRevisionFieldNumber, 0);
         },
         {config.get()}},
        {"small fields around segments, a revision of five bytes",
         [&](message_t& m) {
             m.set_uid(300);
             *m.mutable_config() = config_message;
             m.set_config_revision(4000000000u);
             m.set_certificate(certificate_bytes);
         },
         [&](cf_ipc_frame_t::builder_t& b) {
             b.varint(message_t::kUidFieldNumber, 300)
                 .segment(message_t::kConfigFieldNumber, config)
                 .varint(message_t::kConfigRevisionFieldNumber, 4000000000u)
                 .segment(message_t::kCertificateFieldNumber, certificate);
         },
         {config.get(), certificate.get()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        message_t message;
        message.set_tag(message_t::GET_LEXMAP_RESPONSE);
        row.fill(message);
        cf_ipc_frame_t::builder_t builder;
        builder.varint(message_t::kTagFieldNumber, message_t::GET_LEXMAP_RESPONSE);
        row.assemble(builder);
        const auto frame = builder.make();

        const std::string expected = framed(message.SerializeAsString());
        EXPECT_EQ(frame->size(), expected.size());
        EXPECT_EQ(frame->body_size(), message.ByteSizeLong());
        EXPECT_TRUE(bytes_of(*frame) == expected);
        ASSERT_EQ(frame->segments().size(), row.segments.size());
        for (size_t i = 0; i < row.segments.size(); ++i)
            EXPECT_EQ(frame->segments()[i].segment.get(), row.segments[i])
                << "segment " << i << " referred to, not copied";
        EXPECT_LE(frame->own_size(), sizeof(uint32_t) + 6 * 5) << "a key and a length or a varint per field";
    }
}

TEST(IpcFrame, AnAssembledFrameRefusesFieldsOutOfOrderAndBodiesAboveTheMaximum)
{
    const auto segment = cf_ipc_segment_t::make(100, [](uint8_t* at) { std::memset(at, 'p', 100); });
    {
        cf_ipc_frame_t::builder_t builder;
        builder.varint(1, 40).segment(41, segment);
        EXPECT_THROW(builder.segment(40, segment), std::logic_error);
        EXPECT_THROW(builder.varint(41, 1), std::logic_error);
    }
    cf_ipc_frame_t::builder_t builder;
    builder.varint(1, 40).segment(40, segment);
    EXPECT_EQ(builder.body_size(), 2u + 3u + 100u);
    try {
        builder.make(builder.body_size() - 1);
        ADD_FAILURE() << "a body above the maximum was framed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE));
    }
    EXPECT_EQ(builder.make(builder.body_size())->size(), sizeof(uint32_t) + 105u);
}

} // namespace
