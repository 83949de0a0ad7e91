#pragma once
// Wire bytes written by hand, for the shapes no sender's serializer makes: a
// field given again and again, unknown fields, groups, empty entries by the
// million.

#include <cstdint>
#include <string>

namespace nv_test {

struct wire_t {
    std::string bytes;

    wire_t& varint(uint64_t value)
    {
        while (value >= 0x80) {
            bytes.push_back(static_cast<char>(value | 0x80));
            value >>= 7;
        }
        bytes.push_back(static_cast<char>(value));
        return *this;
    }
    wire_t& tag(uint32_t number, uint32_t type) { return varint(uint64_t{number} << 3 | type); }
    // A varint field.
    wire_t& field(uint32_t number, uint64_t value) { return tag(number, 0).varint(value); }
    // A fixed field of 4 or 8 zero bytes.
    wire_t& fixed(uint32_t number, unsigned width)
    {
        tag(number, width == 4 ? 5 : 1);
        bytes.append(width, '\0');
        return *this;
    }
    // A length-delimited field: bytes, or a message.
    wire_t& field(uint32_t number, const std::string& value)
    {
        tag(number, 2).varint(value.size());
        bytes += value;
        return *this;
    }
    wire_t& field(uint32_t number, const wire_t& message) { return field(number, message.bytes); }
    wire_t& group(uint32_t number, const wire_t& inside)
    {
        tag(number, 3);
        bytes += inside.bytes;
        return tag(number, 4);
    }
    wire_t& repeat(size_t times, const wire_t& piece)
    {
        bytes.reserve(bytes.size() + times * piece.bytes.size());
        for (size_t i = 0; i < times; ++i)
            bytes += piece.bytes;
        return *this;
    }
    wire_t& raw(const std::string& more)
    {
        bytes += more;
        return *this;
    }
    // The bytes behind the 4-byte length in host order that frames them on a
    // link.
    std::string frame() const
    {
        const auto length = static_cast<uint32_t>(bytes.size());
        return std::string(reinterpret_cast<const char*>(&length), sizeof length) + bytes;
    }
};

} // namespace nv_test
