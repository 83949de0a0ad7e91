/*
 * Works on protobuf messages in two ways. One goes through descriptors and reflection on a parsed
 * message: enum display texts, deep equality, the search for unknown fields, and the list of
 * missing required fields. The other reads serialized bytes through a CodedInputStream, touching
 * top-level fields only and building no message. The reflective parts recurse into sub-messages
 * and rely on ListFields giving only the fields that are set, in order of their numbers. Nothing
 * is kept between calls: the comparer, the walker of missing fields and its cache live for one
 * call.
 */
#include "cf_proto_utils.h"

#include <cctype>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "annotation.pb.h"

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::string cf_enum_text(const EnumValueDescriptor& value)
{
    const auto& options = value.options();
    if (options.HasExtension(nv::lex))
        return options.GetExtension(nv::lex);
    return value.name();
}

namespace {

// Folds case byte by byte with the C library's toupper, so what counts as a letter above 127
// depends on the locale, and multi-byte characters are not folded as a whole.
bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Through unsigned char: bytes above 127 are negative as plain char.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

const EnumValueDescriptor* cf_enum_value(const EnumDescriptor& type, const std::string& text)
{
    // Values are tried in declaration order, so where two share a text, the earlier one wins.
    for (int i = 0; i < type.value_count(); ++i) {
        const auto* value = type.value(i);
        std::string candidate;
        if (value->options().HasExtension(nv::lex))
            candidate = value->options().GetExtension(nv::lex);
        // A lex option that is present but empty counts as none here, and the name is matched
        // instead.
        if (candidate.empty())
            candidate = value->name();
        if (equal_ignoring_case(candidate, text))
            return value;
    }
    return nullptr;
}

std::string cf_enum_number_text(const EnumDescriptor* type, int number)
{
    // A null type is allowed and gives the bare number, as does a number the type does not define:
    // 7 becomes "7".
    if (type) {
        if (const auto* value = type->FindValueByNumber(number))
            return cf_enum_text(*value);
    }
    return std::to_string(number);
}

// Uses the plain comparer; a caller that needs other rules for some fields derives from
// cf_proto_eq_t and calls compare itself.
bool cf_proto_equal(const Message& a, const Message& b)
{
    cf_proto_eq_t comparer;
    return comparer.compare(a, b);
}

bool cf_proto_eq_t::compare(const Message& a, const Message& b)
{
    // Descriptors are compared by address, so equal definitions loaded in different pools count as
    // different types.
    if (a.GetDescriptor() != b.GetDescriptor())
        return false;
    std::vector<const FieldDescriptor*> fields_a;
    std::vector<const FieldDescriptor*> fields_b;
    a.GetReflection()->ListFields(a, &fields_a);
    b.GetReflection()->ListFields(b, &fields_b);
    // Both lists are sorted by field number, so equal messages line up index by index. With fields
    // 1 and 3 set in one and 1 and 4 in the other, the sizes match but index 1 differs, and the
    // messages are unequal. A field set on one side only is thus a difference, even if its value
    // is the default.
    if (fields_a.size() != fields_b.size())
        return false;
    for (size_t i = 0; i < fields_a.size(); ++i) {
        if (fields_a[i] != fields_b[i] || !compare_field(a, b, *fields_a[i]))
            return false;
    }
    return true;
}

namespace {

// Compares the values of one field, singular (index < 0) or one element of a
// repeated field, with the comparer's rules; sub-messages go through `eq`.
bool compare_values(cf_proto_eq_t& eq, const Message& a, const Message& b, const FieldDescriptor& f, int index)
{
    const auto* ra = a.GetReflection();
    const auto* rb = b.GetReflection();
    const bool rep = index >= 0;
// Each expansion returns, so the cases below need no break and cannot fall through. It uses the
// names ra, rb, rep, a, b, f and index of this function, hence the #undef after the switch.
#define CF_COMPARE(getter)                                                                                             \
    return rep ? ra->GetRepeated##getter(a, &f, index) == rb->GetRepeated##getter(b, &f, index)                        \
               : ra->Get##getter(a, &f) == rb->Get##getter(b, &f)
    switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: CF_COMPARE(Int32);
    case FieldDescriptor::CPPTYPE_INT64: CF_COMPARE(Int64);
    case FieldDescriptor::CPPTYPE_UINT32: CF_COMPARE(UInt32);
    case FieldDescriptor::CPPTYPE_UINT64: CF_COMPARE(UInt64);
    case FieldDescriptor::CPPTYPE_BOOL: CF_COMPARE(Bool);
    case FieldDescriptor::CPPTYPE_FLOAT: CF_COMPARE(Float);
    case FieldDescriptor::CPPTYPE_DOUBLE: CF_COMPARE(Double);
    case FieldDescriptor::CPPTYPE_ENUM: CF_COMPARE(Enum);
    case FieldDescriptor::CPPTYPE_STRING: CF_COMPARE(String);
    case FieldDescriptor::CPPTYPE_MESSAGE:
        // Going back through eq.compare, which calls the virtual compare_field, makes a derived
        // comparer's rules hold at every depth and not just in the outermost message.
        return rep ? eq.compare(ra->GetRepeatedMessage(a, &f, index), rb->GetRepeatedMessage(b, &f, index))
                   : eq.compare(ra->GetMessage(a, &f), rb->GetMessage(b, &f));
    }
#undef CF_COMPARE
    return false;
}

} // namespace

bool cf_proto_eq_t::compare_field(const Message& a, const Message& b, const FieldDescriptor& field)
{
    if (field.is_repeated())
        return compare_repeated(a, b, field);
    const bool in_a = a.GetReflection()->HasField(a, &field);
    const bool in_b = b.GetReflection()->HasField(b, &field);
    // Called from compare, both sides are known to be set. The check serves direct calls, where a
    // field unset on both sides is equal and one set on a single side is not.
    if (!in_a || !in_b)
        return in_a == in_b;
    return compare_values(*this, a, b, field, -1);
}

bool cf_proto_eq_t::compare_repeated(const Message& a, const Message& b, const FieldDescriptor& field)
{
    const int count = a.GetReflection()->FieldSize(a, &field);
    // Equal counts make every index below valid in both messages. Elements are compared by
    // position, so [1, 2] and [2, 1] differ.
    if (count != b.GetReflection()->FieldSize(b, &field))
        return false;
    for (int i = 0; i < count; ++i) {
        if (!compare_values(*this, a, b, field, i))
            return false;
    }
    return true;
}

bool cf_has_unknown_fields(const Message& message)
{
    const auto* reflection = message.GetReflection();
    // The message's own unknown fields come first, so the recursion below is entered only when
    // this level has none; the first find at any depth ends the search.
    if (!reflection->GetUnknownFields(message).empty())
        return true;
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (!field->is_repeated()) {
            if (cf_has_unknown_fields(reflection->GetMessage(message, field)))
                return true;
            continue;
        }
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
            if (cf_has_unknown_fields(reflection->GetRepeatedMessage(message, field, i)))
                return true;
        }
    }
    return false;
}

namespace {

using wire_format_t = google::protobuf::internal::WireFormatLite;

// Calls `read` with the stream at the value of each top-level field
// `number` of wire type `type` in the serialized message at `data`, the
// others skipped; stops where the bytes stop making sense or `read` fails.
template <class Read>
void for_each_top_field(const void* data, size_t size, int number, wire_format_t::WireType type, Read read)
{
    // `read` must consume exactly the field's value, since the next ReadTag starts where it leaves
    // the stream. A field with the right number but another wire type is skipped like any other,
    // and a group is skipped whole, so fields nested in it are not seen.
    google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(size));
    for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
        if (wire_format_t::GetTagFieldNumber(tag) != number || wire_format_t::GetTagWireType(tag) != type) {
            if (!wire_format_t::SkipField(&in, tag))
                return;
        } else if (!read(in)) {
            return;
        }
    }
}

} // namespace

uint64_t cf_field_wire_bytes(const void* data, size_t size, int number)
{
    uint64_t bytes = 0;
    for_each_top_field(data, size, number, wire_format_t::WIRETYPE_LENGTH_DELIMITED, [&](auto& in) {
        uint32_t length = 0;
        if (!in.ReadVarint32(&length) || !in.Skip(static_cast<int>(length)))
            return false;
        // Added only once the contents were skipped in full, so a field cut short adds nothing.
        // Two occurrences of 3 and 5 bytes give 8.
        bytes += length;
        return true;
    });
    return bytes;
}

std::optional<uint64_t> cf_field_varint(const void* data, size_t size, int number)
{
    std::optional<uint64_t> value;
    for_each_top_field(data, size, number, wire_format_t::WIRETYPE_VARINT, [&](auto& in) {
        uint64_t read = 0;
        if (!in.ReadVarint64(&read))
            return false;
        // A later occurrence overwrites an earlier one: for field 1, the bytes 08 01 08 05 give 5.
        // If the second value were cut short, the 1 read before it would stand.
        value = read;
        return true;
    });
    return value;
}

std::optional<cf_keyed_payload_t> cf_sole_payload(const void* data, size_t size, int key_number, int number)
{
    google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), static_cast<int>(size));
    std::optional<uint64_t> key;
    std::optional<std::string_view> payload;
    for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
        const int field = wire_format_t::GetTagFieldNumber(tag);
        const auto type = wire_format_t::GetTagWireType(tag);
        // The two fields may come in either order. The !key and !payload tests send a second
        // occurrence to the last branch, which rejects the message, as it does any other field or
        // wire type.
        if (field == key_number && type == wire_format_t::WIRETYPE_VARINT && !key) {
            uint64_t value = 0;
            if (!in.ReadVarint64(&value))
                return std::nullopt;
            key = value;
        } else if (field == number && type == wire_format_t::WIRETYPE_LENGTH_DELIMITED && !payload) {
            uint32_t length = 0;
            if (!in.ReadVarint32(&length))
                return std::nullopt;
            // The position just after the length is the payload's offset in `data`. In 08 05 12 02
            // 61 62, with key field 1 and payload field 2, the key is 5, `at` is 4 and the payload
            // is the two bytes 61 62.
            const int at = in.CurrentPosition();
            if (!in.Skip(static_cast<int>(length)))
                return std::nullopt;
            payload = std::string_view(static_cast<const char*>(data) + at, length);
        } else {
            return std::nullopt;
        }
    }
    // A zero tag inside the bytes ends the loop as their end does.
    if (!key || !payload || !in.ConsumedEntireMessage())
        return std::nullopt;
    // The payload is a view into `data`, not a copy, so it is valid only as long as the caller
    // keeps those bytes.
    return cf_keyed_payload_t{*key, *payload};
}

namespace {

// Walks a message as the library does when it lists the required fields
// missing (the message's own in declaration order, then its set message
// fields and extensions in the order of their numbers, each repeated one
// entry by entry), but keeps the paths of the first few only and counts
// the rest.
class missing_fields_t {
public:
    explicit missing_fields_t(size_t max) : max_paths(max) {}

    void walk(const Message& message)
    {
        const Descriptor* type = message.GetDescriptor();
        const auto* reflection = message.GetReflection();
        // Goes over the declared fields, because ListFields below leaves out unset ones and so
        // could never show a missing one.
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* field = type->field(i);
            if (field->is_required() && !reflection->HasField(message, field))
                found(*field);
        }
        std::vector<const FieldDescriptor*> fields;
        reflection->ListFields(message, &fields);
        for (const FieldDescriptor* field : fields) {
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !can_miss(field->message_type()))
                continue;
            if (!field->is_repeated()) {
                const size_t at = enter(*field, -1);
                walk(reflection->GetMessage(message, field));
                // Cuts the shared prefix back to its length before enter, so the next entry or
                // sibling starts from this message's own path.
                prefix.resize(at);
                continue;
            }
            const int size = reflection->FieldSize(message, field);
            for (int i = 0; i < size; ++i) {
                const size_t at = enter(*field, i);
                walk(reflection->GetRepeatedMessage(message, field, i));
                prefix.resize(at);
            }
        }
    }

    std::string text() const
    {
        if (more == 0)
            return list;
        return list + ", and " + std::to_string(more) + " more";
    }

private:
    bool showing() const { return shown < max_paths; }

    void found(const FieldDescriptor& field)
    {
        // Past the limit only the count grows. With a limit of 2 and a, b.c and d missing, the
        // text is "a, b.c, and 1 more".
        if (!showing()) {
            ++more;
            return;
        }
        if (shown++ != 0)
            list += ", ";
        list.append(prefix).append(field.name());
    }

    // The prefix of the paths within `field` (its entry `index`, or -1):
    // "name." or "name[index].", "(full.name)" for an extension. Its length
    // before, which the caller restores. Not built once no more paths show.
    size_t enter(const FieldDescriptor& field, int index)
    {
        // For example, with prefix "a." and entry 3 of field c, the prefix becomes "a.c[3]." and 2
        // is returned. When no more paths show, the prefix is left alone and the caller's resize
        // changes nothing.
        const size_t before = prefix.size();
        if (!showing())
            return before;
        if (field.is_extension())
            prefix.append("(").append(field.full_name()).append(")");
        else
            prefix.append(field.name());
        if (index >= 0)
            prefix.append("[").append(std::to_string(index)).append("]");
        prefix += '.';
        return before;
    }

    // Whether a message of `type` can lack a required field anywhere
    // within: it has one, or holds (in a field or a registered extension) a
    // message that can. Those that cannot are not walked.
    bool can_miss(const Descriptor* type)
    {
        const auto known = types.find(type);
        if (known != types.end())
            return known->second;
        std::vector<const Descriptor*> pending{type};
        // Types may contain themselves, directly or through others; queuing each one once is what
        // ends the loop.
        std::unordered_set<const Descriptor*> seen{type};
        bool can = false;
        while (!pending.empty() && !can) {
            const Descriptor* next = pending.back();
            pending.pop_back();
            std::vector<const FieldDescriptor*> fields;
            for (int i = 0; i < next->field_count(); ++i)
                fields.push_back(next->field(i));
            if (next->extension_range_count() != 0)
                next->file()->pool()->FindAllExtensions(next, &fields);
            for (const FieldDescriptor* field : fields) {
                can = can || field->is_required();
                if (field->message_type() && seen.insert(field->message_type()).second)
                    pending.push_back(field->message_type());
            }
        }
        // Only the type asked about is stored: a search that stopped at its first required field
        // has not settled the answer for the other types it met.
        types.emplace(type, can);
        return can;
    }

    const size_t max_paths;
    std::string list;
    size_t shown = 0;
    uint64_t more = 0;
    std::string prefix;
    std::unordered_map<const Descriptor*, bool> types;
};

} // namespace

std::string cf_missing_fields(const Message& message, size_t max_paths)
{
    missing_fields_t missing(max_paths);
    missing.walk(message);
    return missing.text();
}

std::string cf_missing_fields_text(const Message& message)
{
    return "Can't parse message of type \"" + message.GetTypeName() +
           "\" because it is missing required fields: " + cf_missing_fields(message, cf_missing_paths_shown);
}
