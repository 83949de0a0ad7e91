#pragma once
// One frame serialized once, to be sent on many links: a notification for
// every subscriber is one set of bytes that each link's queue refers to,
// however many links send it. The bytes never change once built.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <sys/types.h>

#include <google/protobuf/message_lite.h>

constexpr uint64_t cf_max_message_size = 67108864; // 64 MiB, on every link

class cf_ipc_frame_t {
public:
    // The frame of `message`: its 4-byte body length in host byte order,
    // then its serialized body. Throws a system error (EC_BAD_MESSAGE_SIZE,
    // "async_send_message") for a body above `max_size`, as a link does for
    // a message it cannot frame; a link with a smaller maximum refuses the
    // frame when it is sent.
    static std::shared_ptr<const cf_ipc_frame_t> make(const google::protobuf::MessageLite& message,
                                                      uint64_t max_size = cf_max_message_size);
    // The frame of a body of `body_size` bytes that `write` puts at the
    // address it is given, as a serializer of that message would. Throws
    // as above for a body above `max_size`.
    static std::shared_ptr<const cf_ipc_frame_t>
    make(uint64_t body_size, const std::function<void(uint8_t* body)>& write, uint64_t max_size = cf_max_message_size);

    cf_ipc_frame_t(const cf_ipc_frame_t&) = delete;
    cf_ipc_frame_t& operator=(const cf_ipc_frame_t&) = delete;

    // How long the pages of a large frame that has gone are kept for the
    // next large one.
    static constexpr std::chrono::milliseconds pages_kept_for{2000};

    // The whole frame, header included.
    const char* data() const { return bytes.get(); }
    uint64_t size() const { return sizeof(uint32_t) + body; }
    uint32_t body_size() const { return body; }

private:
    // A large frame lives in pages of its own, which a forked child does not
    // get: a process that forks and goes on building frames (the master's
    // report) writes into no page it shares with its children, which would
    // cost it a copy of each. The pages of a frame that goes are kept for
    // the next large one for a while, so that a process that builds one
    // large frame after another faults them in once, and one whose burst of
    // large frames has passed lets them go. Only the process that mapped
    // them has them: a forked child that lets an inherited frame go neither
    // keeps nor unmaps its pages, since the address may hold a mapping of
    // the child's own by then.
    static constexpr uint64_t own_pages_from = 64 << 10; // bytes
    struct release_t {
        uint64_t mapped; // bytes mapped; 0 for an array of the allocator's
        pid_t mapper;    // the process that mapped them
        void operator()(char* bytes) const;
    };

    explicit cf_ipc_frame_t(uint32_t body_size);

    const uint32_t body;
    std::unique_ptr<char, release_t> bytes;
};
