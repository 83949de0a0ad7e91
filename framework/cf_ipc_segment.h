#pragma once
// Bytes serialized once and never changed afterwards, shared by every frame
// they are part of: a whole frame, or the body of one field that many
// frames carry (an option map that answers of every kind include). A
// link's queue refers to a large segment rather than copying it, and holds it
// until it is written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <sys/types.h>

#include <google/protobuf/message_lite.h>

class cf_ipc_frame_t;

class cf_ipc_segment_t {
public:
    // The serialized body of `message`, without a frame's length. Throws a
    // system error (EC_BAD_MESSAGE_SIZE, "async_send_message") for one that
    // no frame can carry (above 4 GiB).
    static std::shared_ptr<const cf_ipc_segment_t> make(const google::protobuf::MessageLite& message);
    // `size` bytes that `write` puts at the address it is given.
    static std::shared_ptr<const cf_ipc_segment_t> make(uint64_t size,
                                                        const std::function<void(uint8_t* bytes)>& write);

    cf_ipc_segment_t(const cf_ipc_segment_t&) = delete;
    cf_ipc_segment_t& operator=(const cf_ipc_segment_t&) = delete;

    // How long the pages of a large segment that has gone are kept for the
    // next large one.
    static constexpr std::chrono::milliseconds pages_kept_for{2000};

    const char* data() const { return bytes.get(); }
    uint64_t size() const { return size_; }

private:
    // A frame keeps its own bytes in a segment of its own.
    friend class cf_ipc_frame_t;

    // A large segment lives in pages of its own, which a forked child does not
    // get: a process that forks and goes on building frames (the master's
    // report) writes into no page it shares with its children, which would
    // cost it a copy of each. The pages of a segment that goes are kept for
    // the next large one for a while, so that a process that builds one
    // large segment after another faults them in once, and one whose burst of
    // large segments has passed lets them go. Only the process that mapped
    // them has them: a forked child that lets an inherited segment go neither
    // keeps nor unmaps its pages, since the address may hold a mapping of
    // the child's own by then.
    static constexpr uint64_t own_pages_from = 64 << 10; // bytes
    struct release_t {
        uint64_t mapped;      // bytes mapped; 0 for an array of the allocator's
        pid_t mapper;         // the process that mapped them
        bool adopted = false; // an array of malloc's, taken over as it was
        void operator()(char* bytes) const;
    };

    // The array is left uninitialized, for the maker to fill.
    explicit cf_ipc_segment_t(uint64_t size);
    // The `size` bytes of `adopted`, an array of malloc's, which the
    // segment frees.
    cf_ipc_segment_t(char* adopted, uint64_t size);
    cf_ipc_segment_t(cf_ipc_segment_t&&) = default;
    char* writable() { return bytes.get(); }

    const uint64_t size_;
    std::unique_ptr<char, release_t> bytes;
};
