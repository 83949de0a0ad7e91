#include "cf_parse_cost.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <google/protobuf/extension_set.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

namespace pb = google::protobuf;

namespace {

using wire_t = pb::internal::WireFormatLite;

constexpr uint32_t no_oneof = UINT32_MAX;

// How a field is stored, which decides the wire type the parser takes for
// it and what a value costs.
enum class kind_t : uint8_t { varint, fixed32, fixed64, enumeration, string, message, group };

// The parser's limit of nested messages and groups below the top.
constexpr int max_depth = 100;

// A singular message given again merges into the one parsed, whose arrays
// and strings then grow on from where they were, which a walk that counts
// each value given as new cannot see. The parser's one array for a field
// holds its elements at most three times at once (twice after doubling,
// and the old block while it grows), the extension set's array five times
// (it grows fourfold), each block with its header, rounding and least
// size; the walk's arrays, one for each time the value is given, hold them
// once, in blocks of 32 bytes at least. So a merged value counts four
// times more for the growing blocks made for it.
constexpr uint64_t merge_margin_per_byte = 4;

// The growth of the runtime's arrays, as its own rule computes it: a
// repeated scalar's and a repeated pointer field's array have an 8-byte
// header; for each `Add`, the array grows to the rule's next size.
constexpr int rep_header = 8;

template <class T> int scalar_reserve(int capacity, int wanted)
{
    return pb::internal::CalculateReserveSize<T, rep_header>(capacity, wanted);
}

int reserve_for(uint8_t element, int capacity, int wanted)
{
    switch (element) {
    case 1: return scalar_reserve<bool>(capacity, wanted);
    case 4: return scalar_reserve<int32_t>(capacity, wanted);
    default: return scalar_reserve<int64_t>(capacity, wanted);
    }
}

// std::vector's growth (the unknown fields of a set): double, from one.
uint32_t vector_growth(uint32_t capacity) { return capacity == 0 ? 1 : 2 * capacity; }

// A std::string's own buffer, which holds up to 15 bytes.
constexpr uint64_t inline_capacity = 15;

// What a std::string of `capacity` allocates beyond itself: nothing within
// its own buffer, else its capacity and the terminator.
uint64_t buffer_of(uint64_t capacity) { return capacity > inline_capacity ? cf_heap_block(capacity + 1) : 0; }

// A new string's capacity for `length` bytes: one leaving its inline buffer
// takes at least twice that buffer, as a string outgrowing its buffer does.
uint64_t capacity_for(uint64_t length, uint64_t capacity = inline_capacity)
{
    return length > capacity ? std::max(length, 2 * capacity) : capacity;
}

uint64_t string_buffer(uint64_t length) { return buffer_of(capacity_for(length)); }

bool closed_enum(const pb::FieldDescriptor* field)
{
    return field->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3;
}

// The wire type the parser takes for a field stored as `kind`.
uint32_t wire_type_of(kind_t kind)
{
    switch (kind) {
    case kind_t::fixed32: return wire_t::WIRETYPE_FIXED32;
    case kind_t::fixed64: return wire_t::WIRETYPE_FIXED64;
    case kind_t::string:
    case kind_t::message: return wire_t::WIRETYPE_LENGTH_DELIMITED;
    case kind_t::group: return wire_t::WIRETYPE_START_GROUP;
    default: return wire_t::WIRETYPE_VARINT;
    }
}

} // namespace

struct cf_parse_cost_t::field_t {
    uint32_t number;
    kind_t kind;
    bool repeated;
    bool extension;
    // A repeated scalar's element in its array.
    uint8_t element;
    // Its slot in the level's slots: what is given of it (walker_t).
    uint32_t slot;
    // The type of a message or group; the valid values of a closed enum.
    uint32_t target;
    // The slot of its oneof, which says the member set; no_oneof for none.
    uint32_t oneof;
};

struct cf_parse_cost_t::type_t {
    uint64_t object = 0; // the message's own block
    std::vector<field_t> fields;
    // A level's slots: one for each field, then one for each oneof.
    uint32_t slots = 0;
    // Field indexes by number, -1 for none, when the numbers are dense
    // enough; otherwise `fields` is searched, sorted by number.
    std::vector<int32_t> by_number;
    // The extension set's array holding n extensions, by n.
    std::vector<uint64_t> extension_array;
    // The slots of its required fields.
    std::vector<uint32_t> required;

    const field_t* find(uint32_t number) const
    {
        if (!by_number.empty()) {
            if (number >= by_number.size() || by_number[number] < 0)
                return nullptr;
            return &fields[static_cast<size_t>(by_number[number])];
        }
        const auto found = std::lower_bound(fields.begin(), fields.end(), number,
                                            [](const field_t& field, uint32_t n) { return field.number < n; });
        return found != fields.end() && found->number == number ? &*found : nullptr;
    }
};

namespace {

// Blocks of what every message may hold, from the runtime.
struct runtime_sizes_t {
    uint64_t string = cf_heap_block(sizeof(std::string));
    uint64_t unknown_field = sizeof(pb::UnknownField);
    // An unknown group's set, and the container a message keeps its
    // unknown fields in: the set behind an arena pointer.
    uint64_t unknown_set = cf_heap_block(sizeof(pb::UnknownFieldSet));
    uint64_t unknown_container = cf_heap_block(sizeof(void*) + sizeof(pb::UnknownFieldSet));
    // A repeated extension's field, made on its first element.
    uint64_t repeated_pointers = cf_heap_block(sizeof(pb::RepeatedPtrField<std::string>));
    uint64_t repeated_scalars = cf_heap_block(sizeof(pb::RepeatedField<int64_t>));
};

const runtime_sizes_t& sizes()
{
    static const runtime_sizes_t instance;
    return instance;
}

// The extension set's array for 1..count extensions, as the set itself
// reports the room it takes: one more extension at a time, each an int32.
std::vector<uint64_t> extension_arrays(size_t count)
{
    std::vector<uint64_t> arrays(count + 1, 0);
    pb::internal::ExtensionSet set;
    for (size_t n = 1; n <= count; ++n) {
        set.SetInt32(static_cast<int>(n), wire_t::TYPE_INT32, 0, nullptr);
        arrays[n] = cf_heap_block(set.SpaceUsedExcludingSelfLong());
    }
    return arrays;
}

kind_t kind_of(const pb::FieldDescriptor* field)
{
    switch (field->type()) {
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT: return kind_t::fixed32;
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE: return kind_t::fixed64;
    case pb::FieldDescriptor::TYPE_ENUM: return closed_enum(field) ? kind_t::enumeration : kind_t::varint;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES: return kind_t::string;
    case pb::FieldDescriptor::TYPE_MESSAGE: return kind_t::message;
    case pb::FieldDescriptor::TYPE_GROUP: return kind_t::group;
    default: return kind_t::varint;
    }
}

uint8_t element_of(const pb::FieldDescriptor* field)
{
    switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL: return sizeof(bool);
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_ENUM: return sizeof(int32_t);
    default: return sizeof(int64_t);
    }
}

// The table's builder: every type reachable from the root, each once.
struct builder_t {
    std::vector<std::unique_ptr<cf_parse_cost_t::type_t>>& types;
    std::vector<std::vector<int32_t>>& enums;
    std::unordered_map<const pb::Descriptor*, uint32_t> index;
    std::vector<const pb::Descriptor*> pending;

    uint32_t type_index(const pb::Descriptor* type)
    {
        const auto [found, added] = index.emplace(type, static_cast<uint32_t>(types.size()));
        if (added) {
            types.push_back(std::make_unique<cf_parse_cost_t::type_t>());
            pending.push_back(type);
        }
        return found->second;
    }

    uint32_t enum_index(const pb::EnumDescriptor* type)
    {
        std::vector<int32_t> values;
        for (int i = 0; i < type->value_count(); ++i)
            values.push_back(type->value(i)->number());
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        enums.push_back(std::move(values));
        return static_cast<uint32_t>(enums.size() - 1);
    }

    cf_parse_cost_t::field_t field_of(const pb::FieldDescriptor* field, uint32_t slot, uint32_t oneof)
    {
        if (field->is_map())
            throw std::logic_error("cf_parse_cost_t: map fields are not counted: " + field->full_name());
        cf_parse_cost_t::field_t made{static_cast<uint32_t>(field->number()),
                                      kind_of(field),
                                      field->is_repeated(),
                                      field->is_extension(),
                                      element_of(field),
                                      slot,
                                      0,
                                      oneof};
        if (made.kind == kind_t::message || made.kind == kind_t::group)
            made.target = type_index(field->message_type());
        else if (made.kind == kind_t::enumeration)
            made.target = enum_index(field->enum_type());
        return made;
    }

    void build(const pb::Descriptor* descriptor, cf_parse_cost_t::type_t& type)
    {
        const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(descriptor);
        if (!prototype)
            throw std::logic_error("cf_parse_cost_t: no generated type " + descriptor->full_name());
        type.object = cf_heap_block(prototype->GetReflection()->SpaceUsedLong(*prototype));

        std::vector<const pb::FieldDescriptor*> fields;
        for (int i = 0; i < descriptor->field_count(); ++i)
            fields.push_back(descriptor->field(i));
        size_t extensions = 0;
        if (descriptor->extension_range_count() > 0) {
            std::vector<const pb::FieldDescriptor*> registered;
            descriptor->file()->pool()->FindAllExtensions(descriptor, &registered);
            extensions = registered.size();
            fields.insert(fields.end(), registered.begin(), registered.end());
        }
        std::sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->number() < b->number(); });
        // The oneofs' slots follow the fields'.
        const auto field_count = static_cast<uint32_t>(fields.size());
        for (const auto* field : fields) {
            const pb::OneofDescriptor* oneof = field->real_containing_oneof();
            const uint32_t oneof_slot = oneof ? field_count + static_cast<uint32_t>(oneof->index()) : no_oneof;
            const auto slot = static_cast<uint32_t>(type.fields.size());
            if (field->is_required())
                type.required.push_back(slot);
            type.fields.push_back(field_of(field, slot, oneof_slot));
        }
        type.slots = field_count + static_cast<uint32_t>(descriptor->real_oneof_decl_count());
        type.extension_array = extension_arrays(extensions);

        // Dense up to a few KiB of index: the records' fields start at 1000.
        const uint32_t top = type.fields.empty() ? 0 : type.fields.back().number;
        if (top <= 4096) {
            type.by_number.assign(top + 1, -1);
            for (size_t i = 0; i < type.fields.size(); ++i)
                type.by_number[type.fields[i].number] = static_cast<int32_t>(i);
        }
    }
};

} // namespace

cf_parse_cost_t::cf_parse_cost_t(const pb::Descriptor* root)
{
    builder_t builder{types, enum_values, {}, {}};
    builder.type_index(root);
    for (size_t next = 0; next < builder.pending.size(); ++next)
        builder.build(builder.pending[next], *types[next]);

    // The worst a byte can cost: every block the parse makes is paid for by
    // at least a tag and a length or a value, two bytes, and so is each
    // element's room in its array (at most three times its element, while
    // the array grows: the old one and the new one twice as large). A
    // level's one-off blocks (its first array of a field, its
    // unknown fields' container and array, its extensions' array) are
    // charged to the element that makes them, as if each made them all.
    const runtime_sizes_t& size = sizes();
    uint64_t once = size.unknown_container + cf_heap_block(2 * size.unknown_field) + size.repeated_pointers;
    uint64_t largest = std::max({size.string + string_buffer(16), size.unknown_set, size.repeated_scalars});

    for (const auto& type : types) {
        largest = std::max(largest, type->object);
        uint64_t type_once = type->extension_array.empty() ? 0 : type->extension_array.back();
        for (const field_t& field : type->fields)
            if (field.repeated)
                type_once += cf_heap_block(rep_header + uint64_t{field.element} * 2);
        once = std::max(once, type_once);
    }
    slots_needed = deepest_slots();
    // Per byte: half of a block and its array slot, the one-off blocks; and
    // of work, three blocks, a level and a field: a group's start tag, one
    // byte, opens a level and makes its set and, in its holder, may make
    // the first container and array of unknown fields (an element of two
    // bytes makes at most four blocks: its own and three of its level's
    // one-off ones); a packed varint is a field of one byte. Merged, the
    // growing blocks count with their margin.
    worst_heap_per_byte = ((largest + 3 * sizeof(void*) + once + 1) / 2 + 1) * (1 + merge_margin_per_byte);
    worst_work_per_byte = 3 * (object_work + held_object_work) + level_work + incomplete_level_work + field_work;
    // And the bytes: a byte is copied once, and each byte of the blocks it
    // pays for is taken, and moved as its array grows, at most three times
    // (the blocks a oneof switch or a growing array frees included).
    const uint64_t made_per_byte = 3 * worst_heap_per_byte;
    worst_work_per_byte += (1 + made_per_byte) / copied_bytes_per_work + 1 + made_per_byte * page_work / page_size + 1;
}

cf_parse_cost_t::~cf_parse_cost_t() = default;

size_t cf_parse_cost_t::deepest_slots() const
{
    // The slots of a walk are those of the levels open at once: the most,
    // over every chain of nested types up to the parser's depth, level by
    // level from the deepest (an unknown group takes none).
    std::vector<size_t> below(types.size(), 0);
    for (int depth = 0; depth <= max_depth; ++depth) {
        std::vector<size_t> here(types.size());
        for (size_t t = 0; t < types.size(); ++t) {
            size_t deepest = 0;
            for (const field_t& field : types[t]->fields)
                if (field.kind == kind_t::message || field.kind == kind_t::group)
                    deepest = std::max(deepest, below[field.target]);
            here[t] = types[t]->slots + deepest;
        }
        below.swap(here);
    }
    return below.front();
}

const cf_parse_cost_t& cf_parse_cost_t::of(const pb::Descriptor* type)
{
    static std::mutex mutex;
    static std::map<const pb::Descriptor*, std::unique_ptr<cf_parse_cost_t>> tables;
    const std::lock_guard<std::mutex> lock(mutex);
    auto& table = tables[type];
    if (!table)
        table.reset(new cf_parse_cost_t(type));
    return *table;
}

uint64_t cf_heap_block(uint64_t requested)
{
    // glibc: a chunk carries an 8-byte size and is aligned to 16, at least
    // 32; from the mapping threshold on, whole pages with a 16-byte header.
    constexpr uint64_t min_chunk = 32;
    constexpr uint64_t mapped_from = cf_parse_cost_t::mapped_from;
    constexpr uint64_t page = cf_parse_cost_t::page_size;
    if (requested >= mapped_from)
        return (requested + 16 + page - 1) / page * page;
    return std::max(min_chunk, (requested + 8 + 15) / 16 * 16);
}

// ---------------------------------------------------------------------------
// The walk.

namespace {

// What the parse holds, or a value of it: bytes, as the allocator lays
// them out, and blocks; of them, the bytes of growing blocks (arrays, a
// string's buffer), and what was counted beyond them for a merge.
struct held_t {
    uint64_t bytes;
    uint64_t blocks;
    uint64_t growing;
    uint64_t margin;

    held_t& operator+=(const held_t& more)
    {
        bytes += more.bytes;
        blocks += more.blocks;
        growing += more.growing;
        margin += more.margin;
        return *this;
    }
    held_t& operator-=(const held_t& less)
    {
        bytes -= less.bytes;
        blocks -= less.blocks;
        growing -= less.growing;
        margin -= less.margin;
        return *this;
    }
    held_t operator-(const held_t& less) const { return held_t(*this) -= less; }
};

// One message or group being read.
struct level_t {
    const cf_parse_cost_t::type_t* type; // none for an unknown group
    const uint8_t* end;                  // where its bytes must end
    uint32_t group;                      // the number of its group, 0 for a message
    uint32_t unknown_count;
    uint32_t unknown_capacity;
    uint32_t extensions; // distinct extensions given
    // Where its type's slots begin in the walk's slots, all 0 until a
    // field is given, and the slots given, so that finishing costs what was
    // given, not the type. Beside each slot, what the value of a singular
    // message field holds.
    uint32_t base;
    uint32_t given_count;
    // The holder's slot of the field whose value this level builds, none
    // for the top and for an unknown group; whether that value is singular,
    // so that what it holds is kept beside the slot, to be freed whole if
    // a oneof switches away from it; what the parse held when it began.
    uint32_t value_slot;
    bool singular;
    // The level merges into a value given before, or one that holds it does.
    bool merging;
    // The level is part of a oneof's member, which a switch may free.
    bool in_member;
    // What the values of its message fields hold at any depth: unknown
    // fields, messages lacking required fields (the slots' bits, shifted).
    uint8_t below;
    held_t held_from;
};

constexpr uint32_t no_slot = UINT32_MAX;

// The top-level field whose value the walk tells (cost_t::kind).
constexpr uint32_t kind_field = 1;

// What a level's slot says of a field given, 0 until then:
// - a repeated field: its count (low half) and its array's capacity;
// - a singular message or group: 1;
// - a singular string: 1 and its buffer's capacity;
// - a singular scalar: 1;
// - a oneof (the slots after the fields'): 1 and the index of the member set.
// A message field's slot also carries `unknown_bit` once its value holds an
// unknown field at any depth, `lacking_bit` once a message in it lacks a
// required field: an array's capacity is far below them.
constexpr uint64_t unknown_bit = uint64_t{1} << 63;
constexpr uint64_t lacking_bit = uint64_t{1} << 62;
constexpr uint64_t value_bits = unknown_bit | lacking_bit;
constexpr int below_shift = 62;

uint32_t slot_count(uint64_t slot) { return static_cast<uint32_t>(slot); }
uint32_t slot_capacity(uint64_t slot) { return static_cast<uint32_t>((slot & ~value_bits) >> 32); }
uint64_t string_capacity(uint64_t slot) { return slot - 1; }

// What a string of `capacity` holds: itself, and its buffer past its own.
held_t string_held(uint64_t capacity)
{
    const uint64_t buffer = buffer_of(capacity);
    return held_t{sizes().string + buffer, buffer != 0 ? 2u : 1u, buffer, 0};
}

bool holds_messages(const cf_parse_cost_t::field_t& field)
{
    return field.kind == kind_t::message || field.kind == kind_t::group;
}

class walker_t {
public:
    // The spaces have room for the deepest walk, and the slots are all 0;
    // so they are again when the walk ends.
    walker_t(const std::vector<std::unique_ptr<cf_parse_cost_t::type_t>>& all_types,
             const std::vector<std::vector<int32_t>>& enum_values, const cf_parse_cost_t::bound_t& limits,
             uint64_t* slot_space, uint32_t* given_space, held_t* value_space)
        : types(all_types), enums(enum_values), bound(limits), slots(slot_space), given(given_space),
          values(value_space)
    {}

    cf_parse_cost_t::cost_t run(const uint8_t* data, size_t size)
    {
        push(types.front().get(), data + size, 0, no_slot, false);
        const uint8_t* p = data;
        // The bound is looked at every few steps, and at the end: a walk
        // reads at most those few steps past it.
        constexpr int steps_between_checks = 16;
        int steps = 0;
        while (depth > 0) {
            level_t& level = levels[depth - 1];
            if (p == level.end) {
                // A group must end with its own tag, before what holds it.
                if (level.group != 0) {
                    cost.malformed = true;
                    break;
                }
                close(level);
            } else if (!field(level, p)) {
                break;
            }
            if (++steps == steps_between_checks) {
                steps = 0;
                if (past_bound()) {
                    cost.over = true;
                    break;
                }
            }
        }
        if (depth == 0 && past_bound())
            cost.over = true;
        // A walk that ends early leaves its slots as it found them.
        while (depth > 0)
            clear(levels[--depth]);
        note_most_held();
        return cost;
    }

private:
    // The most held is noted only before the parse frees something, and
    // when the figures are read: held only grows in between.
    void note_most_held()
    {
        cost.heap = std::max(cost.heap, held.bytes);
        cost.objects_held = std::max(cost.objects_held, held.blocks);
    }
    bool past_bound()
    {
        note_most_held();
        return cost.heap > bound.heap || cost.work() > bound.work;
    }

    // The parse holds what it has built and not freed.
    void add_block(uint64_t block)
    {
        held.bytes += block;
        ++held.blocks;
        ++cost.objects;
        cost.pages += cf_parse_cost_t::pages_of(block);
    }
    void free_held(const held_t& freed)
    {
        note_most_held();
        held -= freed;
    }

    void add_margin(uint64_t bytes)
    {
        held.bytes += bytes;
        held.margin += bytes;
    }

    // A level begins, its slots after those of the level that holds it.
    void push(const cf_parse_cost_t::type_t* type, const uint8_t* end, uint32_t group, uint32_t value_slot,
              bool singular, bool merges = false, bool member = false)
    {
        uint32_t base = 0;
        bool merging = merges;
        bool in_member = member;
        if (depth > 0) {
            const level_t& holder = levels[depth - 1];
            base = holder.base + (holder.type ? holder.type->slots : 0);
            merging = merging || holder.merging;
            in_member = in_member || holder.in_member;
            ++cost.levels;
        }
        level_t& level = levels[depth++];
        level.type = type;
        level.end = end;
        level.group = group;
        level.unknown_count = 0;
        level.unknown_capacity = 0;
        level.extensions = 0;
        level.base = base;
        level.given_count = 0;
        level.value_slot = value_slot;
        level.singular = singular;
        level.merging = merging;
        level.in_member = in_member;
        level.below = 0;
        if (singular)
            level.held_from = held;
    }

    // The slot at `index` of the level, which the caller is about to set.
    uint64_t& slot_at(level_t& level, uint32_t index)
    {
        uint64_t& slot = slots[level.base + index];
        if (slot == 0)
            given[level.base + level.given_count++] = index;
        return slot;
    }
    uint64_t& slot_of(level_t& level, const cf_parse_cost_t::field_t& field) { return slot_at(level, field.slot); }

    void clear(level_t& level)
    {
        const uint32_t* const indexes = given + level.base;
        for (uint32_t i = 0; i < level.given_count; ++i)
            slots[level.base + indexes[i]] = 0;
        level.given_count = 0;
    }

    void close(level_t& level)
    {
        finish(level);
        --depth;
    }

    // The level is whole: what its value holds, and whether it holds an
    // unknown field at any depth, go to its holder.
    [[gnu::always_inline]] void finish(level_t& level)
    {
        if (!level.type)
            return;
        // A value merged into counts as lacking what this level lacks.
        uint64_t inside = level.unknown_count != 0 ? unknown_bit : 0;
        for (const uint32_t required : level.type->required) {
            if (slots[level.base + required] == 0) {
                inside |= lacking_bit;
                // Known at once where no switch can free it.
                if (!level.in_member)
                    cost.incomplete = true;
                break;
            }
        }
        if (level.below != 0) {
            for (uint32_t i = 0; i < level.given_count; ++i) {
                const uint32_t index = given[level.base + i];
                if (index >= level.type->fields.size())
                    continue; // a oneof's
                const auto& field = level.type->fields[index];
                const uint64_t bits = holds_messages(field) ? slots[level.base + index] & value_bits : 0;
                inside |= bits;
                if (depth == 1 && (bits & unknown_bit))
                    unknown_at_top(field.number);
            }
        }
        if (level.value_slot != no_slot) {
            if (level.singular)
                values[level.value_slot] += held - level.held_from;
            if (inside != 0) {
                slots[level.value_slot] |= inside;
                levels[depth - 2].below |= static_cast<uint8_t>(inside >> below_shift);
            }
        } else if (depth == 1 && (inside & lacking_bit)) {
            cost.incomplete = true;
        }
        clear(level);
    }

    void unknown_at_top(uint32_t number)
    {
        auto& in = cost.unknown_in;
        if (std::find(in, in + cost.unknown_count, number) != in + cost.unknown_count)
            return;
        if (cost.unknown_count == cf_parse_cost_t::cost_t::unknown_kept)
            cost.unknown_more = true;
        else
            in[cost.unknown_count++] = number;
    }

    // Whether a singular field's value is built anew: the first time it is
    // given, or a oneof's member other than the one set, which the parser
    // frees first. Otherwise the parser reuses the value.
    [[gnu::always_inline]] bool new_value(level_t& level, const cf_parse_cost_t::field_t& field, uint64_t slot)
    {
        if (field.oneof == no_oneof)
            return slot == 0;
        uint64_t& set = slot_at(level, field.oneof);
        const uint64_t member = uint64_t{field.slot} + 1;
        if (set == member)
            return false;
        if (set != 0)
            release(level, level.type->fields[set - 1]);
        set = member;
        return true;
    }

    // A oneof's member freed: the message with all it holds, unknown fields
    // and what lacks included, or the string. Its slot stays given.
    void release(level_t& level, const cf_parse_cost_t::field_t& member)
    {
        uint64_t& slot = slots[level.base + member.slot];
        if (holds_messages(member))
            free_held(values[level.base + member.slot]);
        else if (member.kind == kind_t::string)
            free_held(string_held(string_capacity(slot)));
        slot &= ~value_bits;
    }

    // Reads a varint of at most `max_bytes` bytes before `end`: the parser
    // refuses a longer or unfinished one.
    static bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& value, int max_bytes = 10)
    {
        value = 0;
        for (int i = 0; i < max_bytes && p != end; ++i) {
            const uint8_t byte = *p++;
            value |= uint64_t{byte & 0x7fu} << (7 * i);
            if (byte < 0x80)
                return true;
        }
        return false;
    }

    // A tag of at most five bytes, kept to 32 bits as the parser keeps it.
    static bool tag(const uint8_t*& p, const uint8_t* end, uint32_t& value)
    {
        uint64_t wide;
        if (!varint(p, end, wide, 5))
            return false;
        value = static_cast<uint32_t>(wide);
        return true;
    }

    // A length and the bytes it covers, within the level.
    bool span(const uint8_t*& p, const uint8_t* end, uint64_t& length)
    {
        if (!varint(p, end, length, 5) || length > static_cast<uint64_t>(end - p))
            return false;
        return true;
    }

    bool refuse()
    {
        cost.malformed = true;
        return false;
    }

    // An array grows into a new block, what it held moved into it, and the
    // old one is freed after; a string's buffer takes the new value alone.
    void regrow(const level_t& level, uint64_t old_block, uint64_t new_block, bool moves = true)
    {
        add_block(new_block);
        if (moves)
            cost.copied += old_block;
        held.growing += new_block;
        if (level.merging)
            add_margin(merge_margin_per_byte * new_block);
        if (old_block != 0)
            free_held({old_block, 1, old_block, 0});
    }

    static uint64_t array_block(uint8_t element, int capacity)
    {
        return capacity == 0 ? 0 : cf_heap_block(rep_header + uint64_t{element} * static_cast<uint64_t>(capacity));
    }

    // One more element of a repeated field, or `added` at once.
    void grow(const level_t& level, uint64_t& slot, uint8_t element, uint32_t added, bool at_once)
    {
        const uint64_t wanted = uint64_t{slot_count(slot)} + added;
        if (wanted <= slot_capacity(slot))
            slot += added;
        else
            grow_array(level, slot, element, wanted, at_once);
    }
    // Seldom: most elements fit the array as it is.
    [[gnu::noinline]] void grow_array(const level_t& level, uint64_t& slot, uint8_t element, uint64_t wanted,
                                      bool at_once)
    {
        int capacity = static_cast<int>(slot_capacity(slot));
        while (wanted > static_cast<uint64_t>(capacity)) {
            const int grown = reserve_for(element, capacity, at_once ? static_cast<int>(wanted) : capacity + 1);
            regrow(level, array_block(element, capacity), array_block(element, grown));
            capacity = grown;
        }
        slot = wanted | static_cast<uint64_t>(capacity) << 32 | (slot & value_bits);
    }

    // A field kept unknown, `own` its own block (a string's, a group's set):
    // the message's container of them is made first, then the field, then
    // the set's array grows.
    void unknown(level_t& level, uint64_t own = 0)
    {
        if (level.unknown_count == 0 && level.type)
            add_block(runtime.unknown_container);
        if (own != 0)
            add_block(own);
        if (level.unknown_count == level.unknown_capacity) {
            const uint32_t grown = vector_growth(level.unknown_capacity);
            const uint64_t old_block = level.unknown_capacity == 0
                                           ? 0
                                           : cf_heap_block(uint64_t{level.unknown_capacity} * runtime.unknown_field);
            regrow(level, old_block, cf_heap_block(uint64_t{grown} * runtime.unknown_field));
            level.unknown_capacity = grown;
        }
        ++level.unknown_count;
    }

    bool valid_enum(const cf_parse_cost_t::field_t& field, uint64_t value) const
    {
        const auto& valid = enums[field.target];
        return std::binary_search(valid.begin(), valid.end(), static_cast<int32_t>(value));
    }

    // A new value of a field stored in the extension set: the set takes
    // room for each extension given, growing its array now and then, and a
    // repeated one gets its field on the first element.
    void extension_given(level_t& level, const cf_parse_cost_t::field_t& field, uint64_t& slot)
    {
        if (field.extension)
            extension_added(level, field, slot);
    }
    [[gnu::noinline]] void extension_added(level_t& level, const cf_parse_cost_t::field_t& field, uint64_t& slot)
    {
        const bool first = field.repeated ? slot_count(slot) == 0 : slot == 0;
        if (!first)
            return;
        const auto& arrays = level.type->extension_array;
        ++level.extensions;
        if (arrays[level.extensions] != arrays[level.extensions - 1])
            regrow(level, arrays[level.extensions - 1], arrays[level.extensions]);
        if (field.repeated)
            add_block(field.kind == kind_t::string || holds_messages(field) ? runtime.repeated_pointers
                                                                            : runtime.repeated_scalars);
    }

    // A scalar value of a known field.
    void scalar(level_t& level, const cf_parse_cost_t::field_t& field, uint64_t value)
    {
        if (field.kind == kind_t::enumeration && !valid_enum(field, value)) {
            unknown(level);
            return;
        }
        uint64_t& slot = slot_of(level, field);
        extension_given(level, field, slot);
        if (field.repeated) {
            grow(level, slot, field.element, 1, false);
        } else {
            new_value(level, field, slot);
            slot = 1;
            if (depth == 1 && field.number == kind_field && field.kind != kind_t::fixed32 &&
                field.kind != kind_t::fixed64)
                cost.kind = value;
        }
    }

    // A repeated scalar given packed; false when the walk ends here: the
    // parser refuses the run, or a long run of enum values passes the bound.
    bool packed(level_t& level, const cf_parse_cost_t::field_t& field, const uint8_t* p, const uint8_t* end)
    {
        cost.copied += static_cast<uint64_t>(end - p);
        if (field.kind == kind_t::fixed32 || field.kind == kind_t::fixed64) {
            const uint64_t width = field.kind == kind_t::fixed32 ? 4 : 8;
            const uint64_t count = static_cast<uint64_t>(end - p) / width;
            if (count == 0)
                return true;
            uint64_t& slot = slot_of(level, field);
            extension_given(level, field, slot);
            grow(level, slot, field.element, static_cast<uint32_t>(count), true);
            cost.fields += count;
            return true;
        }
        // The parser reads a packed run's varints to the last, which must
        // end within the run and, as every varint, within ten bytes; before
        // it refuses one, it has added what it read of it.
        if (field.kind == kind_t::enumeration) {
            while (p != end) {
                uint64_t value;
                if (!varint(p, end, value))
                    return refuse();
                scalar(level, field, value);
                ++cost.fields;
                if (past_bound()) {
                    cost.over = true;
                    return false;
                }
            }
            return true;
        }
        // Varints are counted by their last bytes; each is added alone.
        uint64_t count = 0;
        int continued = 0;
        for (const uint8_t* q = p; q != end; ++q) {
            if (*q < 0x80) {
                ++count;
                continued = 0;
            } else if (++continued == 10) {
                return refuse();
            }
        }
        if (continued != 0)
            return refuse();
        if (count == 0)
            return true;
        uint64_t& slot = slot_of(level, field);
        extension_given(level, field, slot);
        grow(level, slot, field.element, static_cast<uint32_t>(count), false);
        cost.fields += count;
        return true;
    }

    // A message or group field's value begins: a level of its own. A
    // singular one given again merges into the value it has.
    [[gnu::always_inline]] bool open(level_t& level, const cf_parse_cost_t::field_t& field, const uint8_t* end,
                                     uint32_t group)
    {
        if (depth > max_depth)
            return refuse();
        const cf_parse_cost_t::type_t& type = *types[field.target];
        uint64_t& slot = slot_of(level, field);
        extension_given(level, field, slot);
        // The element is made before its array grows.
        if (field.repeated) {
            add_block(type.object);
            grow(level, slot, sizeof(void*), 1, false);
            push(&type, end, group, level.base + field.slot, false);
            return true;
        }
        const uint32_t value_slot = level.base + field.slot;
        const bool anew = new_value(level, field, slot);
        if (anew) {
            slot = 1;
            values[value_slot] = held_t{};
        }
        // What it holds begins with its own block, or, merging, with the
        // margin for what it holds growing on.
        push(&type, end, group, value_slot, true, !anew, field.oneof != no_oneof);
        if (anew) {
            add_block(type.object);
        } else {
            const held_t& value = values[value_slot];
            if (merge_margin_per_byte * value.growing > value.margin)
                add_margin(merge_margin_per_byte * value.growing - value.margin);
        }
        return true;
    }

    // A string is assigned as std::string assigns: into its buffer when it
    // fits, else into a new one at least twice as large, the old freed.
    bool string(level_t& level, const cf_parse_cost_t::field_t& field, uint64_t length)
    {
        cost.copied += length;
        uint64_t& slot = slot_of(level, field);
        extension_given(level, field, slot);
        if (field.repeated) {
            add_block(runtime.string);
            grow(level, slot, sizeof(void*), 1, false);
            if (const uint64_t buffer = string_buffer(length))
                add_block(buffer);
            return true;
        }
        uint64_t capacity = inline_capacity;
        if (new_value(level, field, slot))
            add_block(runtime.string);
        else
            capacity = string_capacity(slot);
        if (length > capacity) {
            const uint64_t grown = capacity_for(length, capacity);
            regrow(level, buffer_of(capacity), buffer_of(grown), false);
            capacity = grown;
        }
        slot = 1 + capacity;
        return true;
    }

    // One field of `level` at `p`; false when the walk ends here.
    bool field(level_t& level, const uint8_t*& p)
    {
        uint32_t key;
        if (!tag(p, level.end, key) || key == 0)
            return refuse();
        const uint32_t type = key & 7;
        const uint32_t number = key >> 3;
        if (type == wire_t::WIRETYPE_END_GROUP) {
            if (level.group == 0 || level.group != number)
                return refuse();
            close(level);
            return true;
        }
        if (number == 0 || type > wire_t::WIRETYPE_FIXED32)
            return refuse();
        ++cost.fields;

        const cf_parse_cost_t::field_t* known = level.type ? level.type->find(number) : nullptr;
        if (known && type == wire_type_of(known->kind))
            return known_field(level, *known, p);
        if (known && known->repeated && type == wire_t::WIRETYPE_LENGTH_DELIMITED && known->kind != kind_t::string &&
            !holds_messages(*known)) {
            uint64_t length;
            if (!span(p, level.end, length))
                return refuse();
            const uint8_t* start = p;
            p += length;
            return packed(level, *known, start, p);
        }
        return unknown_field(level, type, number, p);
    }

    bool known_field(level_t& level, const cf_parse_cost_t::field_t& field, const uint8_t*& p)
    {
        uint64_t value = 0;
        switch (field.kind) {
        case kind_t::varint:
        case kind_t::enumeration:
            if (!varint(p, level.end, value))
                return refuse();
            scalar(level, field, value);
            return true;
        case kind_t::fixed32:
        case kind_t::fixed64: {
            const uint64_t width = field.kind == kind_t::fixed32 ? 4 : 8;
            if (static_cast<uint64_t>(level.end - p) < width)
                return refuse();
            p += width;
            scalar(level, field, 0);
            return true;
        }
        case kind_t::string:
            if (!span(p, level.end, value))
                return refuse();
            p += value;
            return string(level, field, value);
        case kind_t::message: {
            if (!span(p, level.end, value))
                return refuse();
            const uint8_t* end = p + value;
            return open(level, field, end, 0);
        }
        case kind_t::group: return open(level, field, level.end, field.number);
        }
        return refuse();
    }

    bool unknown_field(level_t& level, uint32_t type, uint32_t number, const uint8_t*& p)
    {
        uint64_t value;
        switch (type) {
        case wire_t::WIRETYPE_VARINT: unknown(level); return varint(p, level.end, value) || refuse();
        case wire_t::WIRETYPE_FIXED64:
        case wire_t::WIRETYPE_FIXED32: {
            unknown(level);
            const uint64_t width = type == wire_t::WIRETYPE_FIXED32 ? 4 : 8;
            if (static_cast<uint64_t>(level.end - p) < width)
                return refuse();
            p += width;
            return true;
        }
        case wire_t::WIRETYPE_LENGTH_DELIMITED:
            if (!span(p, level.end, value))
                return refuse();
            p += value;
            cost.copied += value;
            unknown(level, runtime.string);
            if (const uint64_t buffer = string_buffer(value))
                add_block(buffer);
            return true;
        case wire_t::WIRETYPE_START_GROUP:
            if (depth > max_depth)
                return refuse();
            unknown(level, runtime.unknown_set);
            push(nullptr, level.end, number, no_slot, false);
            return true;
        default: return refuse();
        }
    }

    const std::vector<std::unique_ptr<cf_parse_cost_t::type_t>>& types;
    const std::vector<std::vector<int32_t>>& enums;
    const cf_parse_cost_t::bound_t& bound;
    uint64_t* const slots;
    uint32_t* const given;
    std::array<level_t, max_depth + 1> levels;
    size_t depth = 0;
    held_t* const values;
    const runtime_sizes_t& runtime = sizes();
    held_t held{};
    cf_parse_cost_t::cost_t cost;
};

} // namespace

bool cf_parse_cost_t::cost_t::unknown_within(int number) const
{
    if (malformed || over || unknown_more)
        return true;
    return std::find(unknown_in, unknown_in + unknown_count, static_cast<uint32_t>(number)) !=
           unknown_in + unknown_count;
}

cf_parse_cost_t::cost_t cf_parse_cost_t::walk(const void* data, size_t size, const bound_t& bound) const
{
    // Room for the deepest walk, made once per thread.
    thread_local std::vector<uint64_t> slots;
    thread_local std::vector<uint32_t> given;
    thread_local std::vector<held_t> values;
    const size_t needed = slots_needed + 1;
    if (slots.size() < needed) {
        slots.resize(needed);
        given.resize(needed);
        values.resize(needed);
    }
    walker_t walker(types, enum_values, bound, slots.data(), given.data(), values.data());
    return walker.run(static_cast<const uint8_t*>(data), size);
}

cf_parse_cost_t::cost_t cf_parse_cost_t::walk(const void* data, size_t size) const
{
    return walk(data, size, bound_t{});
}
