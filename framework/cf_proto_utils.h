#pragma once
// Display texts of enumeration values, deep equality of messages, whether a
// message carries what the compiled schemas do not define, and the text of
// the required fields it lacks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

// The value's `lex` display text when the option is present, else its name.
std::string cf_enum_text(const google::protobuf::EnumValueDescriptor& value);

// The first value whose display text (or name, where it has none) equals
// `text` ignoring case; null when none does.
const google::protobuf::EnumValueDescriptor* cf_enum_value(const google::protobuf::EnumDescriptor& type,
                                                           const std::string& text);

std::string cf_enum_number_text(const google::protobuf::EnumDescriptor* type, int number);

// The display text of a value of a generated enumeration, or the number in
// decimal when the enumeration has no such value.
template <class E> std::string cf_enum_to_string(int number)
{
    return cf_enum_number_text(google::protobuf::GetEnumDescriptor<E>(), number);
}

// Compares two messages field by field through reflection. Unknown fields
// are not compared.
class cf_proto_eq_t {
public:
    virtual ~cf_proto_eq_t() = default;
    virtual bool compare_field(const google::protobuf::Message& a, const google::protobuf::Message& b,
                               const google::protobuf::FieldDescriptor& field);
    bool compare(const google::protobuf::Message& a, const google::protobuf::Message& b);
    bool compare_repeated(const google::protobuf::Message& a, const google::protobuf::Message& b,
                          const google::protobuf::FieldDescriptor& field);
};

bool cf_proto_equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// Whether the message, or any message inside it at any depth (extensions and
// repeated fields included), holds fields or extension numbers that the
// schemas compiled into the program do not define.
bool cf_has_unknown_fields(const google::protobuf::Message& message);

// The bytes that the top-level length-delimited field `number` takes in the
// serialized message at `data` (its key and length apart), every occurrence
// summed: what a part of a message weighs on the wire, read without parsing
// or walking it. The count stops where the bytes stop making sense.
uint64_t cf_field_wire_bytes(const void* data, size_t size, int number);

// The value of the top-level varint field `number` in the serialized
// message at `data`, its last occurrence, as the parser keeps a singular
// one: a message's tag, read before it is parsed. None when it is not
// there or the bytes stop making sense before it.
std::optional<uint64_t> cf_field_varint(const void* data, size_t size, int number);

// The varint field `key_number` and the length-delimited field `number` of
// the serialized message at `data`, when the message holds these two and
// nothing else, each once: a message that is its kind and one payload,
// which can be passed on without parsing it. None for anything else,
// however well formed.
struct cf_keyed_payload_t {
    uint64_t key;
    std::string_view payload;
};
std::optional<cf_keyed_payload_t> cf_sole_payload(const void* data, size_t size, int key_number, int number);

// The paths of the required fields that `message` lacks at any depth, in
// the library's order and form ("a.b, c[3].d, (nv.ext).e"): the first
// `max_paths`, then ", and <n> more" when there are more. The library's own
// list (InitializationErrorString) holds every path, as much text as the
// message holds entries; this one is bounded whatever the message, and
// built without it.
std::string cf_missing_fields(const google::protobuf::Message& message, size_t max_paths);

// The paths the Error line of a message that lacks required fields names.
constexpr size_t cf_missing_paths_shown = 8;

// "Can't parse message of type "<type>" because it is missing required
// fields: <paths>": the library's wording, which log readers know, with
// cf_missing_fields(message, cf_missing_paths_shown).
std::string cf_missing_fields_text(const google::protobuf::Message& message);
