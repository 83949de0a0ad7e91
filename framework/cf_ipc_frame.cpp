#include "cf_ipc_frame.h"

#include <cstring>

#include "cf_error.h"

// The array is left uninitialized: the header and the body fill all of it.
cf_ipc_frame_t::cf_ipc_frame_t(uint32_t body_size) : body(body_size), bytes(new char[sizeof(uint32_t) + body_size]) {}

std::shared_ptr<const cf_ipc_frame_t> cf_ipc_frame_t::make(const google::protobuf::MessageLite& message,
                                                           uint64_t max_size)
{
    // Compared before it is narrowed: 4 GiB + 10 must not pass as 10.
    const size_t size = message.ByteSizeLong();
    if (size > max_size || size > UINT32_MAX)
        cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_message");
    const auto body = static_cast<uint32_t>(size);
    std::shared_ptr<cf_ipc_frame_t> frame(new cf_ipc_frame_t(body));
    std::memcpy(frame->bytes.get(), &body, sizeof body);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame->bytes.get() + sizeof body));
    return frame;
}
