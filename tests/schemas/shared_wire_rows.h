// Table runners shared by the tests of the shared value and rule schemas: each
// row pins one message to its exact wire bytes, so a wrong field number, type,
// label or declaration shows up as a byte difference.
#pragma once

#include <annotation.pb.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nv_test {

using google::protobuf::Message;

// "0A 00 12 00" -> the four bytes; spaces are only for reading.
inline std::string Bytes(const std::string& hex)
{
    std::string out;
    std::string digits;
    for (char c : hex) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    EXPECT_TRUE(digits.empty()) << "odd hex digit count in \"" << hex << "\"";
    return out;
}

inline std::string Hex(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

inline std::string Normalized(const std::string& hex) { return Hex(Bytes(hex)); }

using Factory = std::function<std::unique_ptr<Message>()>;

// Builds a T through its generated accessors.
template <typename T> Factory Make(std::function<void(T&)> fill)
{
    return [fill]() {
        auto m = std::make_unique<T>();
        fill(*m);
        return std::unique_ptr<Message>(std::move(m));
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
        const std::string wire = built->SerializeAsString();
        EXPECT_EQ(Hex(wire), Normalized(row.hex));

        std::unique_ptr<Message> parsed(built->New());
        ASSERT_TRUE(parsed->ParseFromString(Bytes(row.hex)));
        // The text form shows every set field, the oneof member chosen and any
        // unknown field, so equal texts mean equal values.
        EXPECT_EQ(parsed->ShortDebugString(), built->ShortDebugString());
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
    std::function<void(const Message&)> check;
};

template <typename T> std::function<void(const Message&)> Check(std::function<void(const T&)> f)
{
    return [f](const Message& m) {
        const T* t = dynamic_cast<const T*>(&m);
        ASSERT_NE(t, nullptr);
        f(*t);
    };
}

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

// Input that lacks a required field somewhere: the strict parse fails, the
// partial parse takes it, and nothing read is lost on re-encoding.
struct IncompleteRow {
    const char* name;
    const Message* prototype;
    const char* in_hex;
    const char* out_hex; // nullptr: the same bytes as the input
};

inline void RunIncompleteRows(const std::vector<IncompleteRow>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The runtime logs every failed strict parse; here the failure is wanted.
        google::protobuf::LogSilencer quiet;
        std::unique_ptr<Message> strict(row.prototype->New());
        EXPECT_FALSE(strict->ParseFromString(Bytes(row.in_hex)));

        std::unique_ptr<Message> partial(row.prototype->New());
        ASSERT_TRUE(partial->ParsePartialFromString(Bytes(row.in_hex)));
        EXPECT_FALSE(partial->IsInitialized());
        EXPECT_EQ(Hex(partial->SerializePartialAsString()),
                  Normalized(row.out_hex != nullptr ? row.out_hex : row.in_hex));
    }
}

// One enumeration value as declared: number, name and display text (nullptr
// where the value carries none, so that logs show its name).
struct EnumValue {
    int number;
    const char* name;
    const char* lex;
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

// `is_valid` holds exactly for `valid` among the numbers from -2 to 40 and
// the extremes of int.
inline void ExpectValidSet(const char* name, bool (*is_valid)(int), const std::vector<int>& valid)
{
    SCOPED_TRACE(name);
    std::vector<int> probe{-2147483647 - 1, 2147483647};
    for (int n = -2; n <= 40; ++n)
        probe.push_back(n);
    for (int n : probe) {
        bool want = false;
        for (int v : valid)
            want = want || v == n;
        EXPECT_EQ(is_valid(n), want) << n;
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
