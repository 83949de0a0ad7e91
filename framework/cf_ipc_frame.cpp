#include "cf_ipc_frame.h"

#include <cstring>
#include <new>

#include <sys/mman.h>

#include "cf_error.h"

namespace {

char* allocate(uint64_t size, uint64_t own_pages_from)
{
    if (size < own_pages_from)
        return new char[size];
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<char*>(pages);
}

} // namespace

void cf_ipc_frame_t::release_t::operator()(char* data) const
{
    if (mapped)
        ::munmap(data, mapped);
    else
        delete[] data;
}

// The array is left uninitialized: the header and the body fill all of it.
cf_ipc_frame_t::cf_ipc_frame_t(uint32_t body_size)
    : body(body_size),
      bytes(allocate(sizeof(uint32_t) + uint64_t{body_size}, own_pages_from),
            release_t{sizeof(uint32_t) + uint64_t{body_size} < own_pages_from ? 0
                                                                              : sizeof(uint32_t) + uint64_t{body_size}})
{}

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
