// The send queue on its own: whatever the sizes of the writes that take its
// bytes, they come out as the frames were queued, copied or referred to.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf_ipc_frame.h"
#include "cf_ipc_send_queue.h"
#include "list.pb.h"
#include "pair.pb.h"

namespace {

std::string frame(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
}

// An item per size: its bytes field of that size and a one-letter string.
// Bytes fields of nested messages are what the queue may refer to.
std::shared_ptr<nv::StringBytesPairList> list_of(const std::vector<size_t>& sizes)
{
    auto list = std::make_shared<nv::StringBytesPairList>();
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto* item = list->add_item();
        item->set_first(std::string(1, static_cast<char>('A' + i % 26)));
        item->set_second(std::string(sizes[i], static_cast<char>('a' + i % 26)));
    }
    return list;
}

// Takes every byte of the queue in writes of at most `step` bytes, each
// gathered from at most `buffers` buffers.
std::string drain(cf_ipc_send_queue_t& queue, size_t step, size_t buffers)
{
    std::string out;
    std::vector<boost::asio::const_buffer> room(buffers);
    while (!queue.written()) {
        size_t taken = 0;
        for (const auto& buffer : queue.unwritten(room.data(), buffers)) {
            const size_t size = std::min(buffer.size(), step - taken);
            out.append(static_cast<const char*>(buffer.data()), size);
            taken += size;
            if (taken == step)
                break;
        }
        if (taken == 0)
            break; // nothing offered: a fault, shown by the comparison
        queue.consume(taken);
    }
    return out;
}

TEST(IpcSendQueue, WritesOfAnySizeTakeTheFramesInOrder)
{
    const size_t threshold = cf_ipc_send_queue_t::alias_threshold;
    // Copied and referring frames, fields on both sides of the threshold,
    // and two fields referred to with nothing copied between them.
    const std::vector<std::shared_ptr<nv::StringBytesPairList>> messages = {
        list_of({3}),
        list_of({threshold, threshold + 1, 2, threshold * 3}),
        list_of({1, 2}),
        list_of({threshold * 2, 0, threshold - 1, 100000}),
    };
    std::string expected;
    for (const auto& message : messages)
        expected += frame(message->SerializeAsString());

    const struct {
        const char* name;
        size_t step;
        size_t buffers;
    } rows[] = {
        {"one byte at a time", 1, 1},       {"odd steps, one buffer", 7, 1},      {"odd steps, three buffers", 4093, 3},
        {"across many buffers", 20000, 64}, {"everything at once", SIZE_MAX, 64},
    };
    for (const auto& row : rows) {
        cf_ipc_send_queue_t queue;
        for (size_t i = 0; i < messages.size(); ++i) {
            const auto body = static_cast<uint32_t>(messages[i]->ByteSizeLong());
            if (i % 2 == 0)
                queue.append(*messages[i], body);
            else if (queue.append_referring(*messages[i], body))
                queue.hold(messages[i]);
        }
        ASSERT_EQ(queue.size(), expected.size()) << row.name;
        const std::string got = drain(queue, row.step, row.buffers);
        EXPECT_EQ(got.size(), expected.size()) << row.name;
        EXPECT_TRUE(got == expected) << row.name;
        EXPECT_TRUE(queue.written()) << row.name;

        queue.clear(1 << 20);
        EXPECT_TRUE(queue.empty()) << row.name;
        EXPECT_TRUE(queue.written()) << row.name;
    }
}

TEST(IpcSendQueue, RefersOnlyToFieldsWorthIt)
{
    const size_t threshold = cf_ipc_send_queue_t::alias_threshold;
    const struct {
        const char* name;
        std::vector<size_t> items;
        bool refers;
    } rows[] = {
        {"a small message", {10}, false},
        {"a large message of small fields", std::vector<size_t>(100, threshold / 2), false},
        {"a field of the threshold's size", {threshold}, true},
    };
    for (const auto& row : rows) {
        const auto message = list_of(row.items);
        cf_ipc_send_queue_t queue;
        EXPECT_EQ(queue.append_referring(*message, static_cast<uint32_t>(message->ByteSizeLong())), row.refers)
            << row.name;
        EXPECT_TRUE(drain(queue, SIZE_MAX, 64) == frame(message->SerializeAsString())) << row.name;
    }
}

// Frames built once for many links sit among copied and referring frames:
// a large one is referred to and held, a small one copied; either way the
// bytes come out in order, and kept() counts what the queue holds until
// release() gives it all back.
TEST(IpcSendQueue, FramesBuiltOnceAreReferredToAmongTheOthers)
{
    const size_t threshold = cf_ipc_send_queue_t::alias_threshold;
    const auto large = cf_ipc_frame_t::make(*list_of({threshold * 5}));
    const auto small = cf_ipc_frame_t::make(*list_of({10}));
    const auto copied = list_of({7});
    const auto referring = list_of({threshold * 2});
    const std::string expected = std::string(large->data(), large->size()) + frame(copied->SerializeAsString()) +
                                 std::string(small->data(), small->size()) + frame(referring->SerializeAsString()) +
                                 std::string(large->data(), large->size());

    for (const size_t step : {size_t{1}, size_t{4093}, SIZE_MAX}) {
        SCOPED_TRACE(step);
        cf_ipc_send_queue_t queue;
        queue.append_frame(large);
        queue.append(*copied, static_cast<uint32_t>(copied->ByteSizeLong()));
        queue.append_frame(small);
        ASSERT_TRUE(queue.append_referring(*referring, static_cast<uint32_t>(referring->ByteSizeLong())));
        queue.hold(referring);
        queue.append_frame(large);
        EXPECT_EQ(large.use_count(), 3) << "each large frame is held, not copied";
        EXPECT_EQ(small.use_count(), 1) << "a small frame is copied, not held";
        ASSERT_EQ(queue.size(), expected.size());
        // The array holds the copied bytes; the frames and fields referred
        // to count whole.
        EXPECT_GE(queue.kept(), 2 * large->size() + threshold * 2);
        EXPECT_LT(queue.kept(), 2 * large->size() + threshold * 2 + 2 * threshold);
        EXPECT_TRUE(drain(queue, step, 3) == expected);

        queue.release();
        EXPECT_EQ(queue.kept(), 0u);
        EXPECT_EQ(queue.capacity(), 0u);
        EXPECT_EQ(large.use_count(), 1);
    }
}

// A frame assembled from shared segments: the queue copies its own few bytes
// and a small segment, refers to each large segment, holds the frame (and so
// its segments) until the queue is cleared, and counts the segments it refers
// to in kept(), as much as growth() said before; the bytes come out as the
// frame's, whatever the writes.
TEST(IpcSendQueue, ASegmentedFrameCopiesItsOwnBytesAndRefersToItsLargeSegments)
{
    const size_t threshold = cf_ipc_send_queue_t::alias_threshold;
    const auto large = cf_ipc_segment_t::make(*list_of({threshold * 3}));
    const auto small = cf_ipc_segment_t::make(*list_of({20}));
    cf_ipc_frame_t::builder_t builder;
    builder.varint(1, 7).segment(2, large).segment(3, small).segment(4, large).varint(5, 300);
    const auto segmented = builder.make();
    const auto copied = list_of({9});

    std::string expected;
    segmented->for_each_run(
        [&](const char* data, uint64_t size, const cf_ipc_segment_t*) { expected.append(data, size); });
    expected += frame(copied->SerializeAsString());
    ASSERT_EQ(expected.size(), segmented->size() + sizeof(uint32_t) + copied->ByteSizeLong());

    for (const size_t step : {size_t{1}, size_t{4093}, SIZE_MAX}) {
        SCOPED_TRACE(step);
        cf_ipc_send_queue_t queue;
        const uint64_t growth = queue.growth(*segmented);
        queue.append_frame(segmented);
        EXPECT_EQ(queue.kept(), growth);
        EXPECT_EQ(queue.kept() - queue.capacity(), 2 * large->size())
            << "each large segment referred to, counted whole";
        EXPECT_LT(queue.capacity(), threshold) << "the own bytes and the small segment copied";
        EXPECT_EQ(segmented.use_count(), 2) << "held once, for both of its large segments";
        queue.append(*copied, static_cast<uint32_t>(copied->ByteSizeLong()));
        ASSERT_EQ(queue.size(), expected.size());
        EXPECT_TRUE(drain(queue, step, 3) == expected);

        queue.release();
        EXPECT_EQ(queue.kept(), 0u);
        EXPECT_EQ(segmented.use_count(), 1);
    }
}

} // namespace
