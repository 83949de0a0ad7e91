// Display texts of enumeration values, deep equality of messages, fields
// unknown to the schemas, and callbacks that outlive their owner.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cf_proto_utils.h"
#include "error.pb.h"
#include "generic_appinfo.pb.h"
#include "hubd_public_ipc.pb.h"
#include "hubd_session_ipc.pb.h"
#include "log.pb.h"
#include "nv_test_wire.h"
#include "scan_report.pb.h"
#include "sn_callback_wrapper.h"

namespace {

TEST(EnumTexts, DisplayTextsAndNames)
{
    // Descriptors are static data of the generated code, so the pointers need no release.
    // FindValueByNumber returns null for a number the enum lacks, so the dereferences below hold
    // only for numbers the schema defines.
    const auto* codes = nv::ErrorCode_descriptor();
    EXPECT_EQ(cf_enum_text(*codes->FindValueByNumber(0)), "Success");
    EXPECT_EQ(cf_enum_text(*codes->FindValueByNumber(7)), "Invalid IPC message size");
    // Message tags carry no display text: their names stand in.
    const auto* tags = nv::Session2HubdMessage::MessageTag_descriptor();
    EXPECT_EQ(cf_enum_text(*tags->FindValueByNumber(1)), "GET_CONFIG_REQUEST");

    EXPECT_EQ(cf_enum_to_string<nv::ErrorCode>(24), "Permission denied");
    // A number that yields neither a display text nor a name comes back as its decimal digits,
    // sign included, so the caller gets something printable for whatever a peer sends.
    EXPECT_EQ(cf_enum_to_string<nv::ErrorCode>(14), "14");
    EXPECT_EQ(cf_enum_to_string<nv::ErrorCode>(-5), "-5");
    EXPECT_EQ(cf_enum_to_string<nv::Log::LogFacility>(10), "Local0");
    EXPECT_EQ(cf_enum_to_string<nv::Session2HubdMessage::MessageTag>(2), "MY_INFO_NOTIFICATION");
}

TEST(EnumTexts, ValueByTextIgnoresCase)
{
    const struct {
        const char* name;
        const google::protobuf::EnumDescriptor* type;
        // Held as std::string, so its length travels with it, also for the rows with bytes above
        // 127.
        std::string text;
        const char* expected; // the value's name, or null for no match
    } rows[] = {
        {"display text in capitals", nv::ErrorCode_descriptor(), "INVALID IPC MESSAGE SIZE", "EC_BAD_MESSAGE_SIZE"},
        {"display text as written", nv::ErrorCode_descriptor(), "Permission denied", "EC_PERMISSION_DENIED"},
        {"one character longer", nv::ErrorCode_descriptor(), "Invalid IPC message size.", nullptr},
        {"one character shorter", nv::ErrorCode_descriptor(), "Invalid IPC message siz", nullptr},
        {"the name of a value with a display text", nv::ErrorCode_descriptor(), "EC_OK", nullptr},
        {"facility in lower case", nv::Log::LogFacility_descriptor(), "local3", "LOCAL3"},
        {"facility in capitals", nv::Log::LogFacility_descriptor(), "DAEMON", "DAEMON"},
        {"a value without display text, by name", nv::Session2HubdMessage::MessageTag_descriptor(),
         "get_config_request", "GET_CONFIG_REQUEST"},
        {"bytes above 127", nv::ErrorCode_descriptor(), "Succ\xe9ss", nullptr},
        {"a byte above 127 where a letter folds", nv::Log::LogFacility_descriptor(), "Loc\xc1l0", nullptr},
        {"empty text", nv::ErrorCode_descriptor(), "", nullptr},
    };
    // The two rows with high bytes guard the case folding. 0xc1 is 'A' (0x41) with the top bit
    // set, so a fold that dropped that bit would read "Loc\xc1l0" as "LocAl0" and wrongly match
    // Local0. The rows one character longer and shorter rule out a prefix comparison.
    for (const auto& row : rows) {
        const auto* value = cf_enum_value(*row.type, row.text);
        if (row.expected) {
            // Stops the test on null, because the next line dereferences the value.
            ASSERT_NE(value, nullptr) << row.name;
            EXPECT_EQ(value->name(), row.expected) << row.name;
        } else {
            EXPECT_EQ(value, nullptr) << row.name;
        }
    }
}

// Builds one side of a comparison. Both sides start from the same object path, so a pair differs
// only by what its fill functions do. A fill may also overwrite the path, as the "different bytes"
// row does.
nv::ScanReport report(const std::function<void(nv::ScanReport&)>& fill)
{
    nv::ScanReport message;
    message.set_object("/home/user/file");
    fill(message);
    return message;
}

// The fill for a side that stays at the common base.
void nothing(nv::ScanReport&) {}

// One pair of messages, each described by the change made to the base report, with the verdict
// expected whichever side is passed first.
struct equal_row_t {
    const char* name;
    std::function<void(nv::ScanReport&)> a;
    std::function<void(nv::ScanReport&)> b;
    bool equal;
};

TEST(ProtoEqual, ComparesSetFieldsDeeply)
{
    // NaN is unequal to itself, so two reports holding it compare as different even when built
    // alike. The lambdas capture it by value, since a const double is not a constant expression
    // they could use without capture.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Presence counts as well as value: set_cured(false) stores the default yet marks the field as
    // set, so it differs from a report that never set it. Likewise mutable_archive() alone makes
    // the sub-message present. Doubles compare by value and not by bits, hence 0.0 equals -0.0.
    const equal_row_t rows[] = {
        {"same fields", nothing, nothing, true},
        {"different bytes", nothing, [](nv::ScanReport& r) { r.set_object("/other"); }, false},
        {"default value set against absent", [](nv::ScanReport& r) { r.set_cured(false); }, nothing, false},
        {"default value set in both", [](nv::ScanReport& r) { r.set_cured(false); },
         [](nv::ScanReport& r) { r.set_cured(false); }, true},
        {"repeated in another order",
         [](nv::ScanReport& r) {
             r.add_packer_type(1);
             r.add_packer_type(2);
         },
         [](nv::ScanReport& r) {
             r.add_packer_type(2);
             r.add_packer_type(1);
         },
         false},
        {"repeated in the same order",
         [](nv::ScanReport& r) {
             r.add_packer_type(1);
             r.add_packer_type(2);
         },
         [](nv::ScanReport& r) {
             r.add_packer_type(1);
             r.add_packer_type(2);
         },
         true},
        {"repeated of another length", [](nv::ScanReport& r) { r.add_packer("a"); },
         [](nv::ScanReport& r) {
             // The first element matches the other side's only one, so a comparison that stopped
             // at the shorter list would miss the difference.
             r.add_packer("a");
             r.add_packer("b");
         },
         false},
        {"NaN in both", [nan](nv::ScanReport& r) { r.set_user_time(nan); },
         [nan](nv::ScanReport& r) { r.set_user_time(nan); }, false},
        {"plus and minus zero", [](nv::ScanReport& r) { r.set_user_time(0.0); },
         [](nv::ScanReport& r) { r.set_user_time(-0.0); }, true},
        {"sub-message differs deep down", [](nv::ScanReport& r) { r.add_item()->set_object("inner"); },
         [](nv::ScanReport& r) { r.add_item()->set_object("other"); }, false},
        {"sub-message equal",
         [](nv::ScanReport& r) {
             r.add_item()->set_object("inner");
             r.mutable_archive()->set_name("zip");
         },
         [](nv::ScanReport& r) {
             r.add_item()->set_object("inner");
             r.mutable_archive()->set_name("zip");
         },
         true},
        {"empty sub-message against absent", [](nv::ScanReport& r) { r.mutable_archive(); }, nothing, false},
    };
    for (const auto& row : rows) {
        const auto a = report(row.a);
        const auto b = report(row.b);
        // Compared both ways because a walk over the fields set in one message alone would miss a
        // field set only in the other: with cured set on one side, one of the two orders would
        // then wrongly pass.
        EXPECT_EQ(cf_proto_equal(a, b), row.equal) << row.name;
        EXPECT_EQ(cf_proto_equal(b, a), row.equal) << row.name;
    }
}

TEST(ProtoEqual, TypesExtensionsAndUnknownFields)
{
    // Both messages are empty, so nothing but their type can tell them apart.
    EXPECT_FALSE(cf_proto_equal(nv::Error(), nv::Log()));
    EXPECT_TRUE(cf_proto_equal(nv::Error(), nv::Error()));

    // Fields the schema does not define are carried but not compared.
    nv::ScanReport plain = report(nothing);
    nv::ScanReport with_unknown;
    // Encoded messages may be concatenated: the parser merges what follows into the same message.
    // The appended bytes therefore add one field to an otherwise identical report.
    ASSERT_TRUE(with_unknown.ParseFromString(plain.SerializeAsString() + std::string("\xb8\x3e\x05", 3)));
    // Confirms the premise. If the parser had dropped the extra field, the equality below would
    // hold without proving anything.
    ASSERT_FALSE(with_unknown.GetReflection()->GetUnknownFields(with_unknown).empty());
    EXPECT_TRUE(cf_proto_equal(plain, with_unknown));

    nv::AppInfo a;
    a.set_app(nv::APP_HUBD);
    a.set_pid(1);
    nv::AppInfo b = a;
    EXPECT_TRUE(cf_proto_equal(a, b));
    // MutableExtension creates the extension if it is absent, so a now has one that b lacks. The
    // next steps give b the same content and then one field more.
    a.MutableExtension(nv::generic_info)->set_exe_path("/usr/bin/x");
    EXPECT_FALSE(cf_proto_equal(a, b));
    b.MutableExtension(nv::generic_info)->set_exe_path("/usr/bin/x");
    EXPECT_TRUE(cf_proto_equal(a, b));
    // Zero is the default value of a number, but setting it marks uid as present, so the
    // difference is one of presence inside the extension.
    b.MutableExtension(nv::generic_info)->set_uid(0);
    EXPECT_FALSE(cf_proto_equal(a, b));
}

// What a peer's bytes carry beyond the compiled schemas is found at any
// depth: the message is built, sent as bytes and parsed, as a peer's is.
TEST(UnknownFields, FoundAtEveryDepth)
{
    struct row_t {
        const char* name;
        // Applied last, to a message that is otherwise complete, so the row's change is the sole
        // source of unknown fields.
        std::function<void(nv::AppInfo&)> change;
        bool unknown;
    };
    const row_t rows[] = {
        {"nothing unknown", [](nv::AppInfo&) {}, false},
        {"a field at the top", [](nv::AppInfo& i) { i.mutable_unknown_fields()->AddVarint(1999, 1); }, true},
        {"an extension number no schema defines",
         [](nv::AppInfo& i) { i.mutable_unknown_fields()->AddLengthDelimited(150, "x"); }, true},
        {"a field inside a known extension",
         [](nv::AppInfo& i) { i.MutableExtension(nv::generic_info)->mutable_unknown_fields()->AddFixed32(77, 7); },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nv::AppInfo sent;
        // ParseFromString fails when a required field is missing. These setters fill app, pid and
        // the extension's exe_path and uid so that a failed parse can't be mistaken for a row's
        // result.
        sent.set_app(nv::APP_CONSOLE_TOOL);
        sent.set_pid(1);
        sent.MutableExtension(nv::generic_info)->set_exe_path("/usr/bin/tool");
        sent.MutableExtension(nv::generic_info)->set_uid(1000);
        row.change(sent);
        nv::AppInfo received;
        // The check runs on the parsed copy, so it sees the unknown fields as the parser stores
        // them and not as the row put them there.
        ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
        EXPECT_EQ(cf_has_unknown_fields(received), row.unknown);
    }

    // Inside the items of repeated fields, two levels down.
    nv::ScanReport clean = report([](nv::ScanReport& r) {
        auto* outer = r.add_item();
        outer->set_object("outer");
        outer->add_item()->set_object("inner");
    });
    EXPECT_FALSE(cf_has_unknown_fields(clean));
    // A copy of the clean report, so the only difference between the two verdicts is the field
    // added to the inner item.
    nv::ScanReport deep = clean;
    deep.mutable_item(0)->mutable_item(0)->mutable_unknown_fields()->AddVarint(1999, 1);
    nv::ScanReport parsed;
    ASSERT_TRUE(parsed.ParseFromString(deep.SerializeAsString()));
    EXPECT_TRUE(cf_has_unknown_fields(parsed));
}

// A comparer that ignores times: every level of the recursion must go
// through its compare_field.
class ignore_times_t : public cf_proto_eq_t {
public:
    // Returning true counts the field as equal without looking at its values. Other fields go to
    // the base class, whose descent into sub-messages has to come back to this override for nested
    // times to be ignored too.
    bool compare_field(const google::protobuf::Message& a, const google::protobuf::Message& b,
                       const google::protobuf::FieldDescriptor& field) override
    {
        if (field.name() == "user_time")
            return true;
        return cf_proto_eq_t::compare_field(a, b, field);
    }
};

// A part's bytes on the wire, read without parsing: every occurrence of the
// field summed, fields of other numbers or wire types skipped, and the count
// stopping where the bytes stop making sense.
TEST(FieldWireBytes, EveryOccurrenceOfTheFieldSummed)
{
    using nv_test::wire_t;
    // With 300 characters the string's length no longer fits one varint byte. In the wire format
    // the part takes 2 bytes for the number and 1 + 2 + 300 for the string, 305 in all.
    const wire_t part = wire_t{}.field(1, 7).field(2, std::string(300, 'p'));
    const struct {
        const char* name;
        wire_t message;
        // The expected sum counts payload bytes alone, without tags and length prefixes: "abc"
        // gives 3, and the part followed by "xy" gives 305 + 2 = 307.
        uint64_t bytes;
    } rows[] = {
        {"absent", wire_t{}.field(1, 20).field(3, "other"), 0},
        {"once, among others", wire_t{}.field(1, 20).field(73, part).fixed(2, 8).field(3, "other"), part.bytes.size()},
        {"twice, merged by the parse", wire_t{}.field(73, part).field(1, 20).field(73, "xy"), part.bytes.size() + 2},
        {"empty", wire_t{}.field(73, ""), 0},
        {"the number as a varint", wire_t{}.field(73, 5).field(73, "abc"), 3},
        {"inside a group", wire_t{}.group(5, wire_t{}.field(73, "inner")).field(73, "ab"), 2},
        {"cut short", wire_t{}.field(73, "abc").tag(73, 2).varint(100), 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // In the group row the 5 bytes of "inner" are left out and only "ab" counts. In the last
        // row the second field announces 100 bytes that don't follow, so the sum stays at the 3
        // bytes already found.
        EXPECT_EQ(cf_field_wire_bytes(row.message.bytes.data(), row.message.bytes.size(), 73), row.bytes);
    }
}

// A tag read before the parse: the last value given, as the parse keeps a
// singular field; none where it is not given as a varint at the top.
TEST(FieldVarint, TheLastValueAtTheTop)
{
    using nv_test::wire_t;
    const struct {
        const char* name;
        wire_t message;
        // Optional, so that a field that is absent or has another wire type is told from one given
        // as zero.
        std::optional<uint64_t> value;
    } rows[] = {
        {"absent", wire_t{}.field(2, 20).field(3, "other"), std::nullopt},
        {"once, among others", wire_t{}.field(3, "other").field(1, 121).fixed(2, 8), 121},
        {"given again", wire_t{}.field(1, 20).field(3, "x").field(1, 121), 121},
        {"as a string", wire_t{}.field(1, "121"), std::nullopt},
        {"inside a group", wire_t{}.group(5, wire_t{}.field(1, 7)).field(1, 9), 9},
        {"cut short after it", wire_t{}.field(1, 20).tag(3, 2).varint(100), 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Later values replace earlier ones: 20 and then 121 gives 121. The 7 inside the group is
        // passed over for the 9 after it, and a broken tail does not discard the 20 read before
        // it.
        EXPECT_EQ(cf_field_varint(row.message.bytes.data(), row.message.bytes.size(), 1), row.value);
    }
}

// A message that is its kind and one payload, told from every other shape,
// however well formed: those go to the parse.
TEST(SolePayload, TheKindAndOnePayloadAlone)
{
    using nv_test::wire_t;
    // Long enough to need a two-byte length prefix, while the "empty payload" row covers a length
    // of zero.
    const std::string payload(300, 'p');
    const struct {
        const char* name;
        wire_t message;
        // True only when each of the two fields occurs exactly once, with its own wire type, and
        // they use up all the bytes. Their order is free.
        bool sole;
    } rows[] = {
        {"kind, then payload", wire_t{}.field(1, 34).field(30, payload), true},
        {"payload, then kind", wire_t{}.field(30, payload).field(1, 34), true},
        {"an empty payload", wire_t{}.field(1, 34).field(30, ""), true},
        {"no payload", wire_t{}.field(1, 34), false},
        {"no kind", wire_t{}.field(30, payload), false},
        {"the payload twice", wire_t{}.field(1, 34).field(30, "a").field(30, payload), false},
        {"the kind twice", wire_t{}.field(1, 34).field(30, payload).field(1, 34), false},
        {"another field", wire_t{}.field(1, 34).field(30, payload).field(200, "e"), false},
        {"an unknown field", wire_t{}.field(1, 34).field(30, payload).field(999, 1), false},
        {"the payload as a varint", wire_t{}.field(1, 34).field(30, 5), false},
        {"the kind as a string", wire_t{}.field(1, "34").field(30, payload), false},
        {"a zero tag after them", wire_t{}.field(1, 34).field(30, payload).varint(0), false},
        {"cut short", wire_t{}.field(1, 34).tag(30, 2).varint(100).raw("abc"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The last two arguments are the field numbers of the kind and of the payload.
        const auto found = cf_sole_payload(row.message.bytes.data(), row.message.bytes.size(), 1, 30);
        ASSERT_EQ(found.has_value(), row.sole);
        // Rows expected to be refused end here, as there is no payload to look at. The assertion
        // above has already checked that the refusal was right.
        if (!found)
            continue;
        EXPECT_EQ(found->key, 34u);
        // The payload is a view of the message's own bytes.
        EXPECT_EQ(found->payload, row.message.bytes.find(payload) == std::string::npos ? "" : payload);
        // Both ends must lie within the message's buffer, which a copy would fail. A null pointer
        // for the empty payload would fail too. The view is valid only as long as the bytes it
        // points into stay unchanged.
        EXPECT_GE(found->payload.data(), row.message.bytes.data());
        EXPECT_LE(found->payload.data() + found->payload.size(), row.message.bytes.data() + row.message.bytes.size());
    }
}

TEST(ProtoEqual, DerivedComparerIsUsedAtEveryLevel)
{
    // The times differ two items down, so the override has to be reached through two steps of
    // recursion and not just for the outermost fields.
    const auto a = report([](nv::ScanReport& r) { r.add_item()->add_item()->set_user_time(1.0); });
    const auto b = report([](nv::ScanReport& r) { r.add_item()->add_item()->set_user_time(2.0); });
    // Shows that the reports do differ under the plain comparison, so the success below is owed to
    // the override.
    EXPECT_FALSE(cf_proto_equal(a, b));
    ignore_times_t comparer;
    EXPECT_TRUE(comparer.compare(a, b));
}

// Adds nothing of its own: it stands for any class that gets wrap and invalidate by inheriting
// from the wrapper.
class owner_t : public sn_callback_wrapper_t {};

// The library's list of the required fields a message lacks: every path,
// in its order, joined by ", ".
std::vector<std::string> library_paths(const google::protobuf::Message& message)
{
    std::vector<std::string> paths;
    const std::string list = message.InitializationErrorString();
    for (size_t start = 0; start < list.size();) {
        // The last path has no separator after it, so find returns npos and the clamp makes it end
        // at the end of the list. Without the clamp, npos + 2 would wrap round to 1 and the loop
        // would start again. For "app, uid" the ends are 3 and 8, and start goes 0, 5, 10. An
        // empty list gives no paths.
        const size_t end = std::min(list.find(", ", start), list.size());
        paths.push_back(list.substr(start, end - start));
        start = end + 2;
    }
    return paths;
}

// The required fields a message lacks, named as the library names them and
// in its order, through every construct it walks: a message's own fields,
// singular and repeated sub-messages, a oneof's member, extensions (by
// their full names), nesting of the same type; the first few, and how many
// more without building the rest.
TEST(MissingFields, TheLibrarysPathsTheFirstFewAndHowManyMore)
{
    // Its 13 paths are tag, nine from the five entries, which each lack origin and origin_pid
    // except that entry 1 has its origin, and three from the http_block of entry 3.
    nv::Public2HubdMessage incidents;
    incidents.set_uid(1);
    for (int i = 0; i < 5; ++i)
        incidents.add_incident();
    incidents.mutable_incident(1)->set_origin(nv::APP_LINUX_FACE);
    incidents.mutable_incident(3)->mutable_http_block();
    nv::AppInfo extended;
    extended.set_pid(3);
    // The call alone makes the extension present, and with that its required fields count as
    // missing.
    extended.MutableExtension(nv::generic_info);
    nv::ScanReport nested;
    nested.add_item()->add_item()->add_virus();
    nested.add_item()->set_object("/inner");
    nested.mutable_item(1)->add_item();
    nv::Error whole;
    whole.set_code(nv::EC_OK);
    // Each empty entry lacks two fields and the message lacks its tag: 2 * 100000 + 1 = 200001
    // paths.
    nv::Public2HubdMessage many;
    for (int i = 0; i < 100000; ++i)
        many.add_incident();

    const struct {
        const char* name;
        // Points at the locals above, which must stay alive and unchanged while the rows are used.
        const google::protobuf::Message* message;
        // Checked against the library's own list first, so that a schema change shows up here and
        // not as a puzzling difference in the texts.
        size_t paths;
    } rows[] = {
        {"repeated entries, a oneof's member", &incidents, 13},
        {"an extension", &extended, 3},
        {"nesting of the same type", &nested, 6},
        {"nothing missing", &whole, 0},
        {"a hundred thousand entries", &many, 200001},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> paths = library_paths(*row.message);
        ASSERT_EQ(paths.size(), row.paths);
        // The limits cover a list cut short, one that fits exactly and one that is far from full:
        // the extension's 3 paths with a limit of 3 get no tail, while 300000 exceeds even the
        // longest list.
        for (const size_t shown : {size_t{1}, size_t{3}, cf_missing_paths_shown, size_t{300000}}) {
            SCOPED_TRACE(shown);
            std::string want;
            for (size_t i = 0; i < std::min(shown, paths.size()); ++i)
                want += (i == 0 ? "" : ", ") + paths[i];
            // The tail appears only when something is left out. Six paths with a limit of 3 end in
            // ", and 3 more".
            if (paths.size() > shown)
                want += ", and " + std::to_string(paths.size() - shown) + " more";
            EXPECT_EQ(cf_missing_fields(*row.message, shown), want);
        }
    }
    EXPECT_EQ(library_paths(extended),
              (std::vector<std::string>{"app", "(nv.generic_info).exe_path", "(nv.generic_info).uid"}));
    EXPECT_EQ(library_paths(nested)[3], "item[0].item[0].virus[0].type");
    // The text shows eight paths: tag, two for each of the first three entries, and the origin of
    // the fourth. That leaves 200001 - 8 = 199993.
    EXPECT_EQ(cf_missing_fields_text(many),
              "Can't parse message of type \"nv.Public2HubdMessage\" because it is missing required fields: tag, "
              "incident[0].origin, incident[0].origin_pid, incident[1].origin, incident[1].origin_pid, "
              "incident[2].origin, incident[2].origin_pid, incident[3].origin, and 199993 more");
}

TEST(CallbackWrapper, WrappedCallbacksStopWithTheirOwner)
{
    boost::asio::io_context io;
    int calls = 0;
    auto owner = std::make_unique<owner_t>();
    // Called once while the owner lives and again after its end; calls is a local that outlives
    // both.
    auto counted = owner->wrap([&calls](int add) { calls += add; });
    counted(2);
    EXPECT_EQ(calls, 2);

    // post only queues the handler, which runs inside io.run(). The wrapped callback is thus
    // created while the owner lives and called after it is gone.
    boost::asio::post(io, [cb = owner->wrap([&calls] { calls += 10; })]() mutable { cb(); });
    // Destroys the owner while one callback is queued and another is still held in counted. From
    // here on both must do nothing when called, so calls stays at 2 instead of gaining 10 and 5.
    owner.reset();
    io.run();
    counted(5);
    EXPECT_EQ(calls, 2);
}

TEST(CallbackWrapper, InvalidateSilencesOnlyEarlierCallbacks)
{
    owner_t owner;
    int early = 0;
    int late = 0;
    auto before = owner.wrap([&early] { ++early; });
    // Cuts off the callbacks wrapped so far without ending the owner: before falls silent, while
    // one wrapped afterwards works as usual.
    owner.invalidate();
    auto after = owner.wrap([&late] { ++late; });
    before();
    after();
    EXPECT_EQ(early, 0);
    EXPECT_EQ(late, 1);

    // Arguments reach the callable unchanged, also move-only ones.
    std::unique_ptr<int> received;
    // The parameter is taken by value and a unique_ptr can't be copied, so this compiles only if
    // the wrapper forwards its arguments by move.
    auto take = owner.wrap([&received](std::unique_ptr<int> p) { received = std::move(p); });
    take(std::make_unique<int>(42));
    // Stops the test before the dereference if the pointer never arrived.
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, 42);
}

} // namespace
