#pragma once
// What a protobuf message will hold once parsed from a frame, known before
// the parse builds it. A frame of cheap wire bytes can become a hundred
// times its size on the heap (an empty entry of a repeated message field is
// 3 bytes on the wire and a whole object parsed), so a link that parses a
// peer's frames asks first what the parse would build and charges it to the
// peer, the way it counts the bytes that arrive.
//
// The walk reads the wire bytes against a table made once per message type
// from its descriptors and the registered extensions, and allocates
// nothing. Its costs come from the runtime: each message type's size, a
// string's, a repeated field's element and its growth rule, an unknown
// field's, the extension set's; every block as the allocator lays it out.
// It follows the parser construct by construct: sub-messages (repeated,
// singular ones that merge, oneofs), strings and bytes, repeated scalars
// packed or not, closed-enum values that land in unknown fields, registered
// extensions, and unknown fields, groups included, at the parser's own depth
// limit. Where the parser's exact use is not worth following (a singular
// string or message given again, a oneof switched), it counts the more.
//
// Only bytes the parser surely refuses are called malformed; bytes it may
// still refuse (a missing required field) are counted as if it took them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>

class cf_parse_cost_t {
public:
    struct cost_t {
        // Heap bytes the parse allocates and the message then holds, each
        // block as the allocator takes it (cf_heap_block).
        uint64_t heap = 0;
        // The blocks: what building, and then freeing, the message costs.
        uint64_t objects = 0;
        // Fields and repeated elements read.
        uint64_t fields = 0;
        // The parser refuses these bytes.
        bool malformed = false;
        // The walk stopped at its bound: the figures are at least these.
        bool over = false;

        // The time it takes to parse and free such a message, in units of
        // about a nanosecond of the optimized build: what the loop spends on
        // a frame grows with its blocks, its fields and the bytes it copies.
        uint64_t work() const { return objects * object_work + fields * field_work + heap / heap_bytes_per_work; }
    };
    static constexpr uint64_t object_work = 40;
    static constexpr uint64_t field_work = 4;
    static constexpr uint64_t heap_bytes_per_work = 4;

    // Where a walk may stop: once the heap or the work it has counted is
    // past these, the frame is past what its sender may hold.
    struct bound_t {
        uint64_t heap = std::numeric_limits<uint64_t>::max();
        uint64_t work = std::numeric_limits<uint64_t>::max();
    };

    // The table of a message type and everything it may hold, made at its
    // first use and kept for the process's life.
    static const cf_parse_cost_t& of(const google::protobuf::Descriptor* type);
    template <class Message> static const cf_parse_cost_t& of() { return of(Message::descriptor()); }

    // What parsing `size` bytes at `data` as this type would hold.
    cost_t walk(const void* data, size_t size, const bound_t& bound) const;
    cost_t walk(const void* data, size_t size) const;

    // At least what any frame of `size` bytes costs: a frame whose worst
    // case fits needs no walk.
    uint64_t worst_heap(size_t size) const { return size * worst_heap_per_byte; }
    uint64_t worst_work(size_t size) const { return size * worst_work_per_byte; }

    ~cf_parse_cost_t();
    cf_parse_cost_t(const cf_parse_cost_t&) = delete;
    cf_parse_cost_t& operator=(const cf_parse_cost_t&) = delete;

    struct type_t;
    struct field_t;

private:
    explicit cf_parse_cost_t(const google::protobuf::Descriptor* root);

    std::vector<std::unique_ptr<type_t>> types; // the root first
    // The valid values of each closed enum a field holds, sorted.
    std::vector<std::vector<int32_t>> enum_values;
    uint64_t worst_heap_per_byte = 0;
    uint64_t worst_work_per_byte = 0;
    // Slots a walk needs at most: per level, one for each field of its type.
    size_t deepest_slots() const;
    size_t slots_needed = 0;
};

// What one allocation of `requested` bytes takes of the heap: glibc's chunk,
// its header and alignment included, or whole pages for one it maps.
uint64_t cf_heap_block(uint64_t requested);
