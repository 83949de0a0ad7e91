// What the schema tests share: hex text for wire bytes, and table runners in
// which each row pins one message to its exact wire bytes, so a wrong field
// number, type, label or declaration shows up as a byte difference.
#pragma once

#include <annotation.pb.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nv_test {

using google::protobuf::Message;

// "0A 00 12 00" -> the four bytes. Spaces are only for reading; any other
// character that is not a hex digit is a fault of the table.
inline std::string Bytes(const std::string& hex)
{
    std::string out;
    int high = -1;
    for (char c : hex) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            EXPECT_EQ(c, ' ') << "stray character in \"" << hex << "\"";
            continue;
        }
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd hex digit count in \"" << hex << "\"";
    return out;
}

// The bytes as "0A 00 12 00": upper case, one space between bytes.
inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string Normalized(const std::string& hex) { return Hex(Bytes(hex)); }

inline int UnknownFieldCount(const Message& m) { return m.GetReflection()->GetUnknownFields(m).field_count(); }

using Factory = std::function<std::unique_ptr<Message>()>;
using Checker = std::function<void(const Message&)>;

// Builds a T through its generated accessors.
template <typename T> Factory Make(std::function<void(T&)> fill)
{
    return [fill]() {
        auto m = std::make_unique<T>();
        fill(*m);
        return std::unique_ptr<Message>(std::move(m));
    };
}

// Tests the values of a parsed T.
template <typename T> Checker Check(std::function<void(const T&)> f)
{
    return [f](const Message& m) {
        const T* t = dynamic_cast<const T*>(&m);
        ASSERT_NE(t, nullptr);
        f(*t);
    };
}

// A complete message built with the accessors encodes to exactly `hex`, and
// those bytes parse strictly back into the same values and bytes.
struct EncodeRow {
    const char* name;
    Factory build;
    const char* hex;
};

inline void RunEncodeRows(const std::vector<EncodeRow>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto built = row.build();
        ASSERT_TRUE(built->IsInitialized()) << built->InitializationErrorString();
        EXPECT_EQ(Hex(built->SerializeAsString()), Normalized(row.hex));

        std::unique_ptr<Message> parsed(built->New());
        ASSERT_TRUE(parsed->ParseFromString(Bytes(row.hex)));
        // The text form shows every set field, the oneof member chosen and any
        // unknown field, so equal texts mean equal values.
        EXPECT_EQ(parsed->ShortDebugString(), built->ShortDebugString());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*built, *parsed));
        EXPECT_EQ(UnknownFieldCount(*parsed), 0);
        EXPECT_EQ(Hex(parsed->SerializeAsString()), Normalized(row.hex));
    }
}

// Input that parses strictly into a message whose values `check` tests and
// which re-encodes to `out_hex` (unknown fields move behind the known ones,
// packed runs come out unpacked, a later oneof member replaces an earlier one).
struct ParseRow {
    const char* name;
    const Message* prototype;
    const char* in_hex;
    const char* out_hex;
    Checker check;
};

inline void RunParseRows(const std::vector<ParseRow>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Message> parsed(row.prototype->New());
        ASSERT_TRUE(parsed->ParseFromString(Bytes(row.in_hex))) << parsed->InitializationErrorString();
        if (row.check)
            row.check(*parsed);
        EXPECT_EQ(Hex(parsed->SerializeAsString()), Normalized(row.out_hex));
    }
}

// Input that lacks a required field somewhere (or, for a tag, a valid value):
// the strict parse fails, the partial parse takes it, and nothing read is lost
// on re-encoding.
struct IncompleteRow {
    const char* name;
    const Message* prototype;
    const char* in_hex;
    const char* out_hex = nullptr; // nullptr: the same bytes as the input
};

inline void RunIncompleteRows(const std::vector<IncompleteRow>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Message> strict(row.prototype->New());
        {
            // The runtime logs every failed strict parse; here the failure is wanted.
            google::protobuf::LogSilencer quiet;
            EXPECT_FALSE(strict->ParseFromString(Bytes(row.in_hex)));
        }

        std::unique_ptr<Message> partial(row.prototype->New());
        ASSERT_TRUE(partial->ParsePartialFromString(Bytes(row.in_hex)));
        EXPECT_FALSE(partial->IsInitialized());
        EXPECT_EQ(Hex(partial->SerializePartialAsString()),
                  Normalized(row.out_hex != nullptr ? row.out_hex : row.in_hex));
    }
}

// Bytes that are complete or not, as `initialized` says: when `make` is set,
// the accessors build exactly these bytes; both parses agree with
// `initialized`; `verify` tests the values read; and the partial parse writes
// back `rewritten` (empty: the same bytes).
struct WireCase {
    const char* name;
    const Message* prototype;
    std::string bytes; // hex
    Factory make;      // empty: the bytes are only parsed
    bool initialized;  // whether a strict parse succeeds
    Checker verify;    // may be empty
    std::string rewritten = {};
};

inline void RunWireCases(const std::vector<WireCase>& cases)
{
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = Bytes(c.bytes);

        if (c.make) {
            const std::unique_ptr<Message> built = c.make();
            ASSERT_EQ(built->GetDescriptor(), c.prototype->GetDescriptor());
            EXPECT_EQ(built->IsInitialized(), c.initialized);
            EXPECT_EQ(Hex(built->SerializePartialAsString()), Hex(bytes));
        }

        std::unique_ptr<Message> strict(c.prototype->New());
        {
            const google::protobuf::LogSilencer quiet; // refused parses are expected here
            EXPECT_EQ(strict->ParseFromString(bytes), c.initialized);
        }

        std::unique_ptr<Message> parsed(c.prototype->New());
        ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
        EXPECT_EQ(parsed->IsInitialized(), c.initialized);
        if (c.verify)
            c.verify(*parsed);
        const std::string rewritten = c.rewritten.empty() ? bytes : Bytes(c.rewritten);
        EXPECT_EQ(Hex(parsed->SerializePartialAsString()), Hex(rewritten));
    }
}

// One enumeration value as declared: number, name and display text (nullptr
// where the value carries none, so that logs show its name).
struct EnumValue {
    int number;
    const char* name;
    const char* lex = nullptr;
};

// The enumeration declares exactly these values, in this order.
inline void ExpectEnum(const google::protobuf::EnumDescriptor* e, const std::vector<EnumValue>& values)
{
    SCOPED_TRACE(e->full_name());
    ASSERT_EQ(e->value_count(), static_cast<int>(values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
        const auto* v = e->value(i);
        const EnumValue& want = values[static_cast<size_t>(i)];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(v->number(), want.number);
        EXPECT_EQ(v->name(), want.name);
        if (want.lex == nullptr) {
            EXPECT_FALSE(v->options().HasExtension(nv::lex));
        } else {
            ASSERT_TRUE(v->options().HasExtension(nv::lex));
            EXPECT_EQ(v->options().GetExtension(nv::lex), want.lex);
        }
    }
}

inline std::vector<int> Numbers(const std::vector<EnumValue>& values)
{
    std::vector<int> out;
    for (const auto& v : values)
        out.push_back(v.number);
    return out;
}

// `is_valid` holds exactly for `valid` among the numbers from -2 to
// `probe_to` (at least two past the highest valid one) and the extremes of
// int.
inline void ExpectValidSet(const std::string& name, bool (*is_valid)(int), const std::vector<int>& valid,
                           int probe_to = 40)
{
    SCOPED_TRACE(name);
    if (!valid.empty())
        probe_to = std::max(probe_to, *std::max_element(valid.begin(), valid.end()) + 2);
    std::vector<int> probe{-2147483647 - 1, 2147483647};
    for (int n = -2; n <= probe_to; ++n)
        probe.push_back(n);
    for (int n : probe) {
        const bool want = std::find(valid.begin(), valid.end(), n) != valid.end();
        EXPECT_EQ(is_valid(n), want) << n;
    }
}

// An enumeration, its valid-value test and its values in declared order.
struct EnumRow {
    const google::protobuf::EnumDescriptor* descriptor;
    bool (*is_valid)(int);
    std::vector<EnumValue> values;
};

// Each enumeration declares exactly its values, and its valid set is exactly
// their numbers.
inline void ExpectEnumRows(const std::vector<EnumRow>& rows, int probe_to = 40)
{
    for (const auto& row : rows) {
        ExpectEnum(row.descriptor, row.values);
        ExpectValidSet(row.descriptor->full_name(), row.is_valid, Numbers(row.values), probe_to);
    }
}

inline std::vector<int> Range(int from, int to)
{
    std::vector<int> out;
    for (int n = from; n <= to; ++n)
        out.push_back(n);
    return out;
}

} // namespace nv_test
