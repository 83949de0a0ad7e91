#include "cf_proto_utils.h"

#include <cctype>
#include <vector>

#include "annotation.pb.h"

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
    for (int i = 0; i < type.value_count(); ++i) {
        const auto* value = type.value(i);
        std::string candidate;
        if (value->options().HasExtension(nv::lex))
            candidate = value->options().GetExtension(nv::lex);
        if (candidate.empty())
            candidate = value->name();
        if (equal_ignoring_case(candidate, text))
            return value;
    }
    return nullptr;
}

std::string cf_enum_number_text(const EnumDescriptor* type, int number)
{
    if (type) {
        if (const auto* value = type->FindValueByNumber(number))
            return cf_enum_text(*value);
    }
    return std::to_string(number);
}

bool cf_proto_equal(const Message& a, const Message& b)
{
    cf_proto_eq_t comparer;
    return comparer.compare(a, b);
}

bool cf_proto_eq_t::compare(const Message& a, const Message& b)
{
    if (a.GetDescriptor() != b.GetDescriptor())
        return false;
    std::vector<const FieldDescriptor*> fields_a;
    std::vector<const FieldDescriptor*> fields_b;
    a.GetReflection()->ListFields(a, &fields_a);
    b.GetReflection()->ListFields(b, &fields_b);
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
    if (!in_a || !in_b)
        return in_a == in_b;
    return compare_values(*this, a, b, field, -1);
}

bool cf_proto_eq_t::compare_repeated(const Message& a, const Message& b, const FieldDescriptor& field)
{
    const int count = a.GetReflection()->FieldSize(a, &field);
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
