#pragma once
// Display texts of enumeration values, deep equality of messages, and
// whether a message carries what the compiled schemas do not define.

#include <string>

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
