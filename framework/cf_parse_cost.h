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
// nothing. It follows the parser construct by construct, at the parser's
// own depth limit: sub-messages (repeated, singular ones given again, which
// merge, and oneof members), strings and bytes, repeated scalars packed or
// not, closed-enum values that land in unknown fields, registered
// extensions, and unknown fields, groups included.
//
// It keeps two counts. What the parse holds, each block as the allocator
// lays it out, from the runtime's own sizes (each message type's, a
// string's, a repeated field's element and its growth rule, an unknown
// field's, the extension set's): it goes to the memory budget and nowhere
// else. And the blocks the parse makes and frees and the levels it enters:
// they, and the fields read, are the time it takes. Where the parser frees
// what it built, both follow it: a oneof member switched frees the member
// that was set and builds the other; a string outgrown gets a new buffer
// and frees the old. A singular message given again merges, opening its
// level again; its arrays, and the unknown fields it holds, are counted as
// if they were new each time, which is more than the parse holds.
//
// Only bytes the parser surely refuses are called malformed; bytes it may
// still refuse (a missing required field) are counted as if it took them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>

// What one allocation of `requested` bytes takes of the heap: glibc's chunk,
// its header and alignment included, or whole pages for one it maps.
uint64_t cf_heap_block(uint64_t requested);

class cf_parse_cost_t {
public:
    struct cost_t {
        // Heap bytes the parse holds at most while it builds the message,
        // each block as the allocator takes it (cf_heap_block): what the
        // message holds once parsed, or more where the parse freed a part
        // it had built.
        uint64_t heap = 0;
        // Blocks the parse makes, each freed again: with the message, or
        // when what it holds is replaced.
        uint64_t objects = 0;
        // The most of them the parse holds at once: blocks that take new
        // pages and are freed long after, from memory gone cold.
        uint64_t objects_held = 0;
        // Messages and groups the parse enters, the message itself, each
        // sub-message given again and each unknown group included.
        uint64_t levels = 0;
        // Fields and repeated elements read.
        uint64_t fields = 0;
        // Bytes the parse copies: strings', bytes fields' and unknown
        // fields' contents, packed runs, and arrays moved as they grow.
        uint64_t copied = 0;
        // Whole pages of the blocks it makes: memory the allocator takes
        // fresh from the system, each page faulted in on its first write.
        uint64_t pages = 0;
        // A message at some depth lacks a required field: the link then
        // names what is missing in a line, a walk of every message.
        bool incomplete = false;
        // The value the parse keeps of the top-level field 1, a varint: what
        // every protocol here tags its messages with, known before the parse.
        std::optional<uint64_t> kind;
        // The parser refuses these bytes.
        bool malformed = false;
        // The walk stopped at its bound: the figures are at least these.
        bool over = false;

        // The time it takes the event loop to walk, parse and free such a
        // message, in units of about a nanosecond of the optimized build:
        // it grows with the blocks made and freed, the levels entered, the
        // fields read, the bytes copied and the pages taken, as measured
        // (frame_time_bench).
        uint64_t work() const
        {
            return objects * object_work + objects_held * held_object_work + levels * level_work + fields * field_work +
                   (incomplete ? (levels + 1) * incomplete_level_work : 0) + copied / copied_bytes_per_work +
                   pages * page_work;
        }

        // Whether the sub-message field `number` of the walked type holds,
        // at any depth, anything the parse keeps as an unknown field (a
        // number its type does not name, a wire type not its field's, a
        // closed enum's value out of range, an extension not registered):
        // what cf_has_unknown_fields says of that field's message once
        // parsed. True as well where the walk does not know: it did not
        // finish, or more fields hold unknown ones than it keeps.
        bool unknown_within(int number) const;

        // The top-level fields whose messages hold unknown fields, the
        // first few; `unknown_more` once there were more.
        static constexpr size_t unknown_kept = 4;
        uint32_t unknown_in[unknown_kept] = {};
        uint8_t unknown_count = 0;
        bool unknown_more = false;
    };
    // As the optimized build takes them here (frame_time_bench), from a
    // heap gone cold: a block held takes its share of a new page, which in
    // this machine's guest costs some 12 us to fault in.
    static constexpr uint64_t object_work = 50;
    static constexpr uint64_t held_object_work = 380;
    static constexpr uint64_t level_work = 40;
    static constexpr uint64_t incomplete_level_work = 350;
    static constexpr uint64_t field_work = 4;
    // A copy moves some bytes a unit. A block the allocator maps takes
    // fresh pages, each faulted in and zeroed on its first write and given
    // back when the block is freed: a few us each, more on a loaded host.
    // Smaller blocks come from the heap's pages, kept warm.
    static constexpr uint64_t copied_bytes_per_work = 16;
    static constexpr uint64_t page_work = 4500;
    static constexpr uint64_t page_size = 4096;
    static constexpr uint64_t mapped_from = 128 << 10;

    // The fresh pages of a block of `bytes` (as cf_heap_block lays it out).
    static uint64_t pages_of(uint64_t block) { return block >= mapped_from ? block / page_size : 0; }
    // The work of copying `bytes` into a new block, as the parse copies a
    // string: for copies the loop makes beyond the parse, in its units.
    static uint64_t copy_work(uint64_t bytes)
    {
        return object_work + bytes / copied_bytes_per_work + pages_of(cf_heap_block(bytes)) * page_work;
    }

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
    // case fits needs no walk. Even an empty one may lack a required field.
    uint64_t worst_heap(size_t size) const { return size * worst_heap_per_byte; }
    uint64_t worst_work(size_t size) const { return incomplete_level_work + size * worst_work_per_byte; }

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
