// What a frame costs once parsed, against what the parser really allocates:
// this program counts every allocation (operator new, with its requested
// size) while a frame is parsed, and compares the heap and the blocks the
// walk counted for the same bytes, construct by construct; and what the walk
// finds of unknown fields, against what the parsed message holds.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "application.pb.h"
#include "cf_parse_cost.h"
#include "cf_proto_utils.h"
#include "hubd_admin_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "hubd_sf_ipc.pb.h"
#include "lexmap.pb.h"
#include "nv_test_counting_new.h"
#include "nv_test_wire.h"
#include "prb_client_ipc.pb.h"
#include "prb_config.pb.h"
#include "root_appinfo.pb.h"
#include "rules.pb.h"
#include "session_appinfo.pb.h"
#include "sn_fork_ipc.pb.h"
#include "socket.pb.h"

namespace {

using nv_test::wire_t;

// Starts a frame with its tag in field 1; callers chain the other fields onto the result.
wire_t tagged(uint32_t tag) { return wire_t{}.field(1, tag); }

// What the parse of `bytes` as `Message` holds on the heap and the blocks it
// makes, as the link parses a frame; false when the parser refuses the
// bytes.
template <class Message> bool parse_counted(const std::string& bytes, nv_test::heap_counts_t& measured)
{
    // Built before the counting starts, so that only what the parse itself allocates is measured,
    // not the construction of an empty message.
    Message message;
    // The block size equals the whole length, so the parser gets the bytes as one contiguous
    // piece.
    google::protobuf::io::ArrayInputStream body(bytes.data(), static_cast<int>(bytes.size()),
                                                static_cast<int>(bytes.size()));
    // A single assignment clears the counts of the row before and switches the counting on.
    // Nothing but the parse may run until it is switched off again, or its allocations would be
    // added to the result.
    nv_test::heap_counts = nv_test::heap_counts_t{true};
    // The partial parse accepts messages that lack required fields, which many rows do on purpose;
    // false therefore means that the bytes themselves were refused.
    const bool parsed = message.ParsePartialFromZeroCopyStream(&body);
    // Taken while the message is still alive, so the heap and objects left in the counts are what
    // the parsed message holds, while the peak may be higher because of blocks already released
    // during the parse.
    measured = nv_test::heap_counts;
    nv_test::heap_counts.on = false;
    return parsed;
}

// One case of the comparison: the bytes, how to measure their parse, and the table whose walk has
// to match it.
struct construct_t {
    const char* name;
    std::string bytes;
    // A plain function pointer hides the message type, so rows for different messages fit in one
    // vector.
    bool (*parse)(const std::string&, nv_test::heap_counts_t&);
    // Held by reference, so what of<Message>() returns has to outlive the rows.
    const cf_parse_cost_t& table;
    // How far above the heap and the blocks made the counts may be, as a
    // share of them.
    double slack = 0.05;
    // Block counts get a share of their own, because a row can be loose in bytes and tighter in
    // blocks. With 1000 blocks made and 0.05, the walk may count up to 1054, the fixed 4 included.
    double block_slack = 0.05;
};

// Takes the parse function and the table from the same Message, so a row can't measure one type
// and walk another.
template <class Message>
construct_t row(const char* name, const wire_t& wire, double slack = 0.05, double block_slack = 0.05)
{
    return {name, wire.bytes, &parse_counted<Message>, cf_parse_cost_t::of<Message>(), slack, block_slack};
}

using public_t = nv::Public2HubdMessage;
// An entry of this repeated field needs its fields 1 and 2; an empty entry still parses, but only
// as a partial message.
constexpr uint32_t incident_field = 92;

// Wraps the contents of a lexmap in a complete frame. The lexmap is one level below the top, which
// matters to the cases that count depth.
wire_t lexmap_request(const wire_t& lexmap)
{
    return tagged(public_t::SET_LEXMAP_REQUEST).field(public_t::kLexmapFieldNumber, lexmap);
}

// The walk counts at least the most the parse holds and the blocks it makes,
// and close to them.
TEST(ParseCost, CountsAtLeastWhatTheParseAllocatesAndCloseToIt)
{
    // These pieces are combined in the rows below. An empty option and an empty item are the same
    // two bytes, a tag and a zero length; what they cost depends on the field that holds them.
    const wire_t empty;
    const wire_t empty_option = wire_t{}.field(1, empty);
    const wire_t empty_item = wire_t{}.field(1, std::string());
    const wire_t option_with_value = wire_t{}.field(1, "threads").field(2, wire_t{}.field(1, "4"));
    const wire_t installed = wire_t{}.field(1, 2).field(2, std::string(40, 'p')).field(3, 1).field(4, "sifter");
    const wire_t record = wire_t{}.field(1000, 2).field(1001, 77).field(1002, 3);
    // Extension 206 holds one entry whose field 2 is given three times, each with a full record,
    // so the walk has to follow a record inside an extension of a record.
    const wire_t nested_record = wire_t{}.field(1000, 206).field(1001, 1).field(
        206, wire_t{}.field(1, wire_t{}.field(1, 5).repeat(3, wire_t{}.field(2, record))));

    // Each row stresses one construct and most repeat it hundreds or thousands of times, so that
    // an error per element grows past the fixed allowance. Lengths are picked around boundaries: a
    // libstdc++ string holds 15 characters within itself and needs a block for 16. The rows that
    // give a value again or switch a oneof test whether the walk follows storage that is reused,
    // grown or released. A new construct in the walk needs a row here.
    const std::vector<construct_t> rows = {
        row<public_t>("empty repeated entries that fail to parse",
                      wire_t{}.repeat(20000, wire_t{}.field(incident_field, empty))),
        row<public_t>("a map of empty options", lexmap_request(wire_t{}.repeat(20000, empty_option))),
        row<public_t>("one option with many empty items",
                      lexmap_request(wire_t{}.field(1, wire_t{}.field(2, wire_t{}.repeat(50000, empty_item))))),
        row<public_t>("many small unknown fields",
                      tagged(public_t::GET_CONFIG_REQUEST).repeat(40000, wire_t{}.field(7777, 1))),
        row<public_t>("options with keys and values",
                      lexmap_request(wire_t{}.repeat(5000, wire_t{}.field(1, option_with_value)))),
        row<public_t>("strings of every length class",
                      lexmap_request(wire_t{}
                                         .field(1, wire_t{}.field(1, std::string(15, 'k')))
                                         .field(1, wire_t{}.field(1, std::string(16, 'k')))
                                         .field(1, wire_t{}.field(1, std::string(29, 'k')))
                                         .field(1, wire_t{}.field(1, std::string(31, 'k')))
                                         .field(1, wire_t{}.field(1, std::string(1000, 'k')))
                                         .field(1, wire_t{}.field(1, std::string(200000, 'k'))))),
        // Counted as if each were a message of its own, arrays and all,
        // and with a margin for the parser's arrays growing on from where
        // they were.
        row<public_t>("a singular sub-message given again merges",
                      lexmap_request(wire_t{}.field(1, empty_option))
                          .repeat(50, wire_t{}.field(public_t::kLexmapFieldNumber, wire_t{}.field(1, empty_option))),
                      1.5, 0.5),
        row<public_t>("a singular sub-message given again doubles the arrays it has",
                      lexmap_request(wire_t{}.repeat(1024, wire_t{}.field(1, empty_option)))
                          .field(public_t::kLexmapFieldNumber, wire_t{}.field(1, empty_option))
                          .field(120, wire_t{}.repeat(16, wire_t{}.field(5, 40)))
                          .field(120, wire_t{}.repeat(3, wire_t{}.field(5, 40))),
                      1, 0.5),
        row<public_t>("a singular sub-message given again, empty",
                      lexmap_request(empty).repeat(5000, lexmap_request(empty))),
        row<public_t>("a singular string given again, longer and shorter",
                      lexmap_request(wire_t{}.repeat(300, wire_t{}.field(1, wire_t{}
                                                                                .field(1, std::string(16, 'k'))
                                                                                .field(1, std::string(20, 'k'))
                                                                                .field(1, std::string(31, 'k'))
                                                                                .field(1, std::string(3, 'k'))
                                                                                .field(1, std::string(61, 'k'))
                                                                                .field(1, std::string(500, 'k'))
                                                                                .field(1, std::string(499, 'k')))))),
        row<public_t>("oneof members given in turn",
                      lexmap_request(wire_t{}.field(1, wire_t{}.field(2, empty).field(3, empty).field(2, empty_item)))),
        row<public_t>("a oneof switched between messages that hold more",
                      lexmap_request(wire_t{}.field(
                          1, wire_t{}.field(1, "key").repeat(
                                 300, wire_t{}
                                          .field(2, wire_t{}.repeat(5, wire_t{}.field(1, std::string(20, 'i'))))
                                          .field(3, wire_t{}.repeat(3, wire_t{}.field(1, wire_t{}.field(1, "k"))))
                                          .field(2, wire_t{}.field(1, std::string(40, 'k')))
                                          .field(3, wire_t{}.field(1, wire_t{}.field(1, std::string(40, 'k')))))))),
        row<public_t>(
            "a oneof switched among three members",
            tagged(public_t::MY_INCIDENTS_NOTIFICATION)
                .field(
                    incident_field,
                    wire_t{}.field(1, 2).field(2, 77).repeat(
                        300,
                        wire_t{}
                            .field(10, empty)
                            .field(11, wire_t{}.field(1, std::string(30, 'u')).field(2, 1).field(3, 9))
                            .field(12, wire_t{}.field(2, "from").repeat(3, wire_t{}.field(3, "to")))
                            .field(11, wire_t{}.field(10, wire_t{}.field(1, 5)).field(11, wire_t{}.field(1, "o")))))),
        row<nv::RuleAction>("a oneof of scalars, strings and messages switched, and given again",
                            wire_t{}.repeat(300,
                                            wire_t{}
                                                .field(10, 1)
                                                .field(11, std::string(20, 'd'))
                                                .field(11, std::string(50, 'd'))
                                                .field(11, "d")
                                                .field(12, std::string(100, 'm'))
                                                .field(15, wire_t{}.field(1, "n"))
                                                .field(15, wire_t{}.field(2, wire_t{}.field(1, std::string(40, 'l'))))
                                                .field(10, 0))),
        row<nv::AnySocket>("a oneof switched between a string and a message",
                           wire_t{}.repeat(300, wire_t{}
                                                    .field(1, std::string(64, 's'))
                                                    .field(2, wire_t{}.field(1, std::string(16, 'a')).field(2, 80))
                                                    .field(1, "s"))),
        row<nv::RootAppInfo>(
            "repeated closed enum: known values, unknown ones, packed and not",
            wire_t{}
                .field(10, 1)
                .repeat(300, wire_t{}.field(2, 2))
                .repeat(300, wire_t{}.field(2, 9999))
                .field(2, wire_t{}.repeat(300, wire_t{}.varint(3)).repeat(100, wire_t{}.varint(12345)).bytes)),
        row<nv::AppInfo>("a singular closed enum out of range",
                         wire_t{}.field(1000, 2).field(1001, 1).field(1103, 99999)),
        row<nv::RootAppInfo>("records with strings", wire_t{}.field(10, 1).repeat(2000, wire_t{}.field(1, installed))),
        row<sn::AppInfoList>(
            "packed and unpacked scalars",
            wire_t{}.field(2, wire_t{}.repeat(5000, wire_t{}.varint(300)).bytes).repeat(3000, wire_t{}.field(4, 7))),
        row<nv::AppConfig>(
            "a registered extension",
            wire_t{}.field(1000, 3).field(3, wire_t{}.field(1, 1).field(3, std::string(20, 'e')).field(2, wire_t{}))),
        row<nv::AppInfo>("extensions that hold records that nest", nested_record),
        row<nv::AppInfo>("an extension number nobody registered",
                         wire_t{}.field(1000, 2).field(1001, 1).repeat(1000, wire_t{}.field(555, "abc"))),
        row<public_t>("unknown fields of every wire type", tagged(public_t::GET_CONFIG_REQUEST)
                                                               .repeat(
                                                                   500, wire_t{}
                                                                            .fixed(3001, 4)
                                                                            .fixed(3002, 8)
                                                                            .field(3003, std::string(40, 'u'))
                                                                            .field(3004, std::string()))),
        // Two bytes that make three blocks: the smallest frames cost most.
        row<nv::SF2HubdMessage>("an empty unknown field alone", wire_t{}.field(6, std::string())),
        row<nv::SF2HubdMessage>("an empty unknown group alone", wire_t{}.group(6, wire_t{})),
        row<public_t>("unknown groups, nested",
                      tagged(public_t::GET_CONFIG_REQUEST)
                          .repeat(300, wire_t{}.group(3005, wire_t{}.field(1, 1).group(2, wire_t{}.field(3, "x"))))),
        row<public_t>("a known field with another wire type lands in unknown fields",
                      wire_t{}.repeat(3000, wire_t{}.fixed(1, 4))),
        row<public_t>("a list of many records",
                      tagged(public_t::MY_APPINFO_NOTIFICATION)
                          .repeat(1, wire_t{}.field(public_t::kAppinfoFieldNumber, nested_record))),
    };

    // Two kinds of check follow. The counts may never be lower than the measure, since a frame
    // would then cost more than was charged for it; the upper limits keep the counts from being
    // uselessly high.
    for (const auto& construct : rows) {
        SCOPED_TRACE(construct.name);
        nv_test::heap_counts_t measured;
        EXPECT_TRUE(construct.parse(construct.bytes, measured));
        // Walks the same bytes that were just parsed, with no bound given, so the counts cover the
        // whole frame.
        const auto cost = construct.table.walk(construct.bytes.data(), construct.bytes.size());
        EXPECT_FALSE(cost.malformed);
        EXPECT_FALSE(cost.over);
        // Compared with the peak rather than with what is left at the end: an array that grows
        // holds its old and its new block for a moment, and that moment has to be covered.
        EXPECT_GE(cost.heap, static_cast<uint64_t>(measured.peak));
        // Made counts each block ever allocated, also those freed since, while the held count in
        // the next check is the most alive at one time.
        EXPECT_GE(cost.objects, static_cast<uint64_t>(measured.made));
        EXPECT_GE(cost.objects_held, static_cast<uint64_t>(measured.peak_objects));
        // The fixed 512 bytes matter for tiny frames, where a share of the peak is next to
        // nothing. A peak of 1,000,000 bytes with a slack of 0.05 allows 1,050,512.
        EXPECT_LE(static_cast<double>(cost.heap), static_cast<double>(measured.peak) * (1 + construct.slack) + 512)
            << "measured at most " << measured.peak << ", " << measured.heap << " at the end";
        EXPECT_LE(static_cast<double>(cost.objects),
                  static_cast<double>(measured.made) * (1 + construct.block_slack) + 4)
            << "measured " << measured.made << " blocks made, " << measured.objects << " at the end";
        EXPECT_LE(static_cast<double>(cost.objects_held),
                  static_cast<double>(measured.peak_objects) * (1 + construct.block_slack) + 4)
            << "measured at most " << measured.peak_objects << " blocks held";
        // And the worst case that spares small frames their walk holds.
        EXPECT_LE(cost.heap, construct.table.worst_heap(construct.bytes.size()));
        // worst_heap and worst_work see only the frame's size, so they must be at least the walk's
        // result for any contents of that size; a row that exceeds them shows that the size alone
        // no longer gives an upper limit.
        EXPECT_LE(cost.work(), construct.table.worst_work(construct.bytes.size()));
    }
}

// Long contents cost their copy and, in blocks the allocator maps, fresh
// pages: the walk counts at least the pages of the blocks the parse makes,
// close to them, and the bytes it copies, no more than the blocks it asks for.
TEST(ParseCost, CountsTheBytesItCopiesAndThePagesTheyTake)
{
    // Builds a frame that is almost entirely one string, so its length decides the copy and the
    // pages.
    const auto from = [](size_t length) {
        return tagged(public_t::GET_CONFIG_REQUEST).field(public_t::kFromFieldNumber, std::string(length, 'f'));
    };
    // Pairs a construct with a lower limit for the bytes copied, worked out by hand from the row
    // and not from the walk.
    struct bytes_row_t {
        construct_t construct;
        uint64_t contents; // the bytes the parse surely copies
    };
    // Contents add up every value copied, not only the one left at the end: the string given as
    // 200 KiB and then as 500 KiB counts 700 KiB. The packed run has 1 << 20 varints of one byte
    // each, so 1 MiB. The 64 bytes taken off the 16 MiB string leave room for the tags and the
    // length, which keeps the whole frame below 16 MiB.
    const std::vector<bytes_row_t> rows = {
        {row<public_t>("a string of 64 KiB", from(64 << 10)), 64 << 10},
        {row<public_t>("a string of 1 MiB", from(1 << 20)), 1 << 20},
        {row<public_t>("a string of 16 MiB", from((16 << 20) - 64)), (16 << 20) - 64},
        {row<public_t>(
             "a bytes field of 1 MiB",
             tagged(public_t::CHECK_TOKEN_REQUEST).field(public_t::kTokenFieldNumber, std::string(1 << 20, 't'))),
         1 << 20},
        {row<public_t>("an unknown field of 1 MiB",
                       tagged(public_t::GET_CONFIG_REQUEST).field(3003, std::string(1 << 20, 'u'))),
         1 << 20},
        {row<public_t>("a singular string given again, each longer",
                       from(200 << 10).field(public_t::kFromFieldNumber, std::string(500 << 10, 'f'))),
         700 << 10},
        {row<public_t>(
             "many strings, each mapped",
             lexmap_request(wire_t{}.repeat(20, wire_t{}.field(1, wire_t{}.field(1, std::string(200 << 10, 'k')))))),
         20 * (200 << 10)},
        {row<sn::AppInfoList>("a packed run of a MiB of varints, its array growing",
                              wire_t{}.field(2, wire_t{}.repeat(1 << 20, wire_t{}.varint(1)).bytes)),
         1 << 20},
    };
    for (const auto& [construct, contents] : rows) {
        SCOPED_TRACE(construct.name);
        nv_test::heap_counts_t measured;
        EXPECT_TRUE(construct.parse(construct.bytes, measured));
        const auto cost = construct.table.walk(construct.bytes.data(), construct.bytes.size());
        // The checks after this compare counts that mean nothing if the walk gave up early, so a
        // malformed result ends the test.
        ASSERT_FALSE(cost.malformed);
        EXPECT_GE(cost.heap, static_cast<uint64_t>(measured.peak));
        EXPECT_GE(cost.pages, static_cast<uint64_t>(measured.pages));
        // With 257 pages measured the limit is 271.85, so 271 pages pass and 272 do not. The fixed
        // 2 leaves room where few pages or none are measured.
        EXPECT_LE(static_cast<double>(cost.pages), static_cast<double>(measured.pages) * 1.05 + 2)
            << "measured " << measured.pages << " pages";
        EXPECT_GE(cost.copied, contents);
        // The blocks asked for are the upper limit because copied bytes need a place to go; the
        // 1024 covers small pieces around the long one.
        EXPECT_LE(static_cast<double>(cost.copied), static_cast<double>(measured.requested) * 1.05 + 1024)
            << "measured " << measured.requested << " bytes asked for";
        // The copy and the pages are the most of its time.
        EXPECT_GE(cost.work(),
                  contents / cf_parse_cost_t::copied_bytes_per_work + cost.pages * cf_parse_cost_t::page_work);
        EXPECT_LE(cost.work(), construct.table.worst_work(construct.bytes.size()));
    }
    // From the mapping threshold on, a string's pages are fresh; below it,
    // the heap's own.
    const auto pages_of = [&](size_t length) {
        const std::string bytes = from(length).bytes;
        return cf_parse_cost_t::of<public_t>().walk(bytes.data(), bytes.size()).pages;
    };
    // This length is below the threshold, so the count is exactly zero and not a rounded share.
    EXPECT_EQ(pages_of(64 << 10), 0u);
    // The extra byte is the string's terminating zero. It makes 1,048,577 bytes, one more than 256
    // pages of 4096 hold, and cf_heap_block turns that request into the size of the block really
    // taken.
    EXPECT_EQ(pages_of(1 << 20), cf_heap_block((1 << 20) + 1) / 4096);
}

// A LexMap nested `depth` levels below the top: map -> option -> map ...
wire_t nested_maps(int depth)
{
    wire_t inner;
    // Builds from the innermost map outwards, and each round puts an option and a map around what
    // is there, two levels at a time. For a depth of 100 the level runs from 0 to 98, which makes
    // 50 rounds; the lexmap_request around the result puts the innermost map 101 levels below the
    // top.
    for (int level = 0; level + 2 <= depth; level += 2)
        inner = wire_t{}.field(1, wire_t{}.field(3, inner));
    if (depth % 2 == 1)
        inner = wire_t{}.field(1, inner);
    return inner;
}

// Whether the walk calls `bytes` malformed, and the parser refuses them.
template <class Message> void expect_malformed_as_parsed(const std::string& bytes, bool malformed)
{
    nv_test::heap_counts_t measured;
    const bool parsed = parse_counted<Message>(bytes, measured);
    const auto cost = cf_parse_cost_t::of<Message>().walk(bytes.data(), bytes.size());
    EXPECT_EQ(cost.malformed, malformed);
    EXPECT_EQ(parsed, !malformed);
}

// Bytes the walk calls malformed are bytes the parser refuses; bytes it
// takes, the walk takes too, the parser's depth limit included.
TEST(ParseCost, CallsMalformedOnlyWhatTheParserRefuses)
{
    // A valid start for most rows, so that the refusal can come only from the bytes appended to
    // it.
    const std::string config = tagged(public_t::GET_CONFIG_REQUEST).bytes;
    // Rows come in pairs around a limit where there is one. Nine bytes of seven bits give 63 bits,
    // so a varint needs a tenth byte for the last of 64, and an eleventh is refused. In the row
    // about the holder's end, the four missing bytes do follow in the frame but lie outside the
    // lexmap's length, so checking against the end of the buffer alone would wrongly accept them.
    const struct {
        const char* name;
        std::string bytes;
        bool malformed;
    } rows[] = {
        {"a truncated varint", config + wire_t{}.tag(3000, 0).bytes + "\xff", true},
        {"a varint of eleven bytes", config + wire_t{}.tag(3000, 0).bytes + std::string(10, '\xff') + "\x01", true},
        {"a varint of ten bytes", config + wire_t{}.tag(3000, 0).bytes + std::string(9, '\xff') + "\x01", false},
        {"a length past the end", config + wire_t{}.tag(3000, 2).varint(5).bytes + "abc", true},
        {"a sub-message past its holder's end",
         wire_t{}.field(public_t::kLexmapFieldNumber, wire_t{}.tag(1, 2).varint(4).bytes).bytes + "\x01\x02\x03\x04",
         true},
        {"wire type 6", config + wire_t{}.tag(3000, 6).bytes, true},
        {"wire type 7", config + wire_t{}.tag(3000, 7).bytes, true},
        {"tag 0", config + std::string(1, '\0'), true},
        {"field number 0", config + wire_t{}.tag(0, 0).varint(1).bytes, true},
        {"an end group at the top", config + wire_t{}.tag(3000, 4).bytes, true},
        {"an end group inside a message", wire_t{}.field(public_t::kLexmapFieldNumber, wire_t{}.tag(5, 4)).bytes, true},
        {"a group ended by another number", config + wire_t{}.tag(3000, 3).tag(3001, 4).bytes, true},
        {"a group left open", config + wire_t{}.tag(3000, 3).field(1, 1).bytes, true},
        {"a truncated fixed64", config + wire_t{}.tag(3000, 1).bytes + "1234567", true},
        {"100 levels below the top", lexmap_request(nested_maps(99)).bytes, false},
        {"101 levels below the top", lexmap_request(nested_maps(100)).bytes, true},
        {"100 levels of unknown groups",
         [] {
             // The core is a plain field and not a group, so the number of rounds is exactly the
             // number of nested groups. A hundred are still accepted.
             wire_t groups = wire_t{}.field(1, 1);
             for (int i = 0; i < 100; ++i)
                 groups = wire_t{}.group(3000, groups);
             return tagged(public_t::GET_CONFIG_REQUEST).raw(groups.bytes).bytes;
         }(),
         false},
        {"101 levels of unknown groups",
         [] {
             wire_t groups = wire_t{}.field(1, 1);
             // One round more than the row before, which is the first depth refused.
             for (int i = 0; i < 101; ++i)
                 groups = wire_t{}.group(3000, groups);
             return tagged(public_t::GET_CONFIG_REQUEST).raw(groups.bytes).bytes;
         }(),
         true},
        {"missing required fields", wire_t{}.field(incident_field, wire_t{}).bytes, false},
    };
    // SCOPED_TRACE adds the row's name to failures reported inside the helper, whose own lines are
    // the same for all rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_malformed_as_parsed<public_t>(row.bytes, row.malformed);
    }

    // Packed runs: an admin's closed-enum components (whose values out of
    // range land in unknown fields), a Prober's plain varints.
    using admin_t = nv::Admin2HubdMessage;
    const std::string admin = wire_t{}.field(1, admin_t::SUBSCRIBE_TO_LOG).bytes;
    constexpr uint32_t components = 140;
    const std::string prober = wire_t{}.field(1, prc::ServerMessage::THREATS_NOTIFICATION).bytes;
    constexpr uint32_t allow = 20;
    // The longest varint the parser takes; one more byte with its top bit set in front makes
    // eleven.
    const std::string ten_bytes = std::string(9, '\xff') + "\x01";
    // Inside a packed run there are no tags, so a varint must end within the run's own length. In
    // the first row C0 03 is a single value, 64 + 3 * 128 = 448, because the top bit of C0
    // announces another byte. A run that stops after such a byte is malformed even though its
    // length is right.
    const struct {
        const char* name;
        std::string bytes;
        bool malformed;
        // The rows use two message types, so each carries the instance of the helper for its own.
        void (*expect)(const std::string&, bool);
    } packed[] = {
        {"enum values, known and not", admin + wire_t{}.field(components, "\x05\x06\xc0\x03").bytes, false,
         &expect_malformed_as_parsed<admin_t>},
        {"enum values ending inside a varint", admin + wire_t{}.field(components, "\x05\xc0\x03\xc0").bytes, true,
         &expect_malformed_as_parsed<admin_t>},
        {"an enum value of eleven bytes", admin + wire_t{}.field(components, "\xff" + ten_bytes).bytes, true,
         &expect_malformed_as_parsed<admin_t>},
        {"varints of ten bytes", prober + wire_t{}.field(allow, "\x05" + ten_bytes + ten_bytes).bytes, false,
         &expect_malformed_as_parsed<prc::ServerMessage>},
        {"varints ending inside one", prober + wire_t{}.field(allow, "\x05\xbd\xcd\x7e\xff\xff").bytes, true,
         &expect_malformed_as_parsed<prc::ServerMessage>},
        {"a varint of eleven bytes", prober + wire_t{}.field(allow, "\x05\xff" + ten_bytes).bytes, true,
         &expect_malformed_as_parsed<prc::ServerMessage>},
    };
    for (const auto& row : packed) {
        SCOPED_TRACE(row.name);
        row.expect(row.bytes, row.malformed);
    }
}

// A walk stops once past its bound, having read no further than it must.
TEST(ParseCost, StopsAtItsBound)
{
    const auto& table = cf_parse_cost_t::of<public_t>();
    // Each entry is three bytes: field 92 gives the tag 92 * 8 + 2 = 738, which takes two bytes,
    // and a zero length follows. So 300,000 bytes of input make 100,000 objects, a frame whose
    // cost is far above its size.
    const std::string bytes = wire_t{}.repeat(100000, wire_t{}.field(incident_field, wire_t{})).bytes;
    // The unbounded walk is the yardstick: the bounds below are fractions of its counts or lie
    // exactly at them.
    const auto whole = table.walk(bytes.data(), bytes.size());
    ASSERT_FALSE(whole.over);
    // An object for each entry, and a block each time their array doubled.
    EXPECT_GT(whole.objects, 100000u + 10);
    // Doubling an array from a single slot passes 100,000 after 17 steps, as 2^17 is 131,072, so a
    // few dozen blocks beyond the objects are plenty. An array grown by a fixed amount would go
    // far past this limit.
    EXPECT_LT(whole.objects, 100000u + 40);

    // The bound gives heap first and work second; UINT64_MAX leaves the other one without effect.
    const auto by_heap = table.walk(bytes.data(), bytes.size(), {whole.heap / 10, UINT64_MAX});
    EXPECT_TRUE(by_heap.over);
    // The walk notices the bound only once it is passed, so the heap it reports lies above the
    // bound and is not cut down to it.
    EXPECT_GT(by_heap.heap, whole.heap / 10);
    // A tenth of the heap should take about a tenth of the fields; a fifth leaves room for the
    // array, whose growth comes in jumps.
    EXPECT_LT(by_heap.fields, whole.fields / 5);

    const auto by_work = table.walk(bytes.data(), bytes.size(), {UINT64_MAX, whole.work() / 10});
    EXPECT_TRUE(by_work.over);
    EXPECT_LT(by_work.fields, whole.fields / 5);

    // A bound the whole walk meets holds it; one byte or unit less does
    // not, though the heap passes it only for a moment, while the array
    // grows into a new block before the old one goes.
    for (const cf_parse_cost_t::bound_t& bound :
         {cf_parse_cost_t::bound_t{whole.heap, whole.work()}, cf_parse_cost_t::bound_t{whole.heap - 1, UINT64_MAX},
          cf_parse_cost_t::bound_t{UINT64_MAX, whole.work() - 1}}) {
        const auto bounded = table.walk(bytes.data(), bytes.size(), bound);
        // Only the first of the three bounds is met. Equality counts as within the bound, so a
        // comparison changed from greater to greater-or-equal would fail on that first one.
        const bool met = whole.heap <= bound.heap && whole.work() <= bound.work;
        EXPECT_EQ(bounded.over, !met) << "bound " << bound.heap << " bytes, " << bound.work << " work";
        if (!bounded.over) {
            EXPECT_EQ(bounded.heap, whole.heap);
        }
    }
}

// A message that lacks a required field at any depth costs the link a line
// that names what is missing, a walk of the whole message: the walk tells
// it, as IsInitialized does, or more where it cannot follow the parser.
TEST(ParseCost, TellsWhetherAMessageLacksARequiredField)
{
    // Both fields of the record are required: the rows that leave out 1001 expect an incomplete
    // message.
    const wire_t record = wire_t{}.field(1000, nv::APP_LINUX_SESSION).field(1001, 1);
    const auto appinfo_of = [](const wire_t& info) {
        return tagged(public_t::MY_APPINFO_NOTIFICATION).field(public_t::kAppinfoFieldNumber, info);
    };
    // Adds the given members after the required fields 1 and 2, so that anything lacking comes
    // from those members alone.
    const auto incident_of = [](const wire_t& members) {
        return tagged(public_t::MY_INCIDENTS_NOTIFICATION)
            .field(incident_field, wire_t{}.field(1, 2).field(2, 7).raw(members.bytes));
    };
    const struct {
        const char* name;
        wire_t bytes;
        // The walk's answer, kept apart from the parser's because the walk may say true for a
        // complete message. Here only the last row does: its second record lacks 1001, which the
        // merged message still has from the first. The opposite, a false for a message that is not
        // initialized, must not occur.
        bool incomplete;
        bool initialized;
    } rows[] = {
        {"nothing lacking", appinfo_of(wire_t{record}.field(206, wire_t{}.field(1, wire_t{}.field(1, 5)))), false,
         true},
        {"the tag at the top", wire_t{}.field(public_t::kAppinfoFieldNumber, record), true, false},
        {"a record's pid", appinfo_of(wire_t{}.field(1000, nv::APP_LINUX_SESSION)), true, false},
        {"a fork's pid, in an extension", appinfo_of(wire_t{record}.field(206, wire_t{}.field(1, wire_t{}))), true,
         false},
        {"a record of a fork, many levels down",
         appinfo_of(wire_t{record}.field(206, wire_t{}.field(1, wire_t{}.field(1, 5).field(2, wire_t{})))), true,
         false},
        {"an entry of a repeated field", incident_of(wire_t{}).field(incident_field, wire_t{}.field(1, 2)), true,
         false},
        {"in a oneof's member set", incident_of(wire_t{}.field(11, wire_t{})), true, false},
        {"in a oneof's member switched away from", incident_of(wire_t{}.field(11, wire_t{}).field(10, wire_t{})), false,
         true},
        {"in a oneof's member switched away from and back",
         incident_of(wire_t{}.field(11, wire_t{}).field(10, wire_t{}).field(11, wire_t{})), true, false},
        // The walk does not keep what a value given before held.
        {"given in the record before, merged",
         appinfo_of(record).field(public_t::kAppinfoFieldNumber, wire_t{}.field(1000, 2)), true, true},
    };
    const auto& table = cf_parse_cost_t::of<public_t>();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        public_t parsed;
        // The full parse would fail on a missing required field, and the rows need the message
        // built in order to ask IsInitialized.
        ASSERT_TRUE(parsed.ParsePartialFromString(row.bytes.bytes));
        EXPECT_EQ(parsed.IsInitialized(), row.initialized);
        const auto cost = table.walk(row.bytes.bytes.data(), row.bytes.bytes.size());
        EXPECT_EQ(cost.incomplete, row.incomplete);
    }
}

// What cf_has_unknown_fields says of the message field `number` of a parsed
// message: of its message, or of any of its entries.
bool parsed_unknown_within(const google::protobuf::Message& message, int number)
{
    const auto* field = message.GetDescriptor()->FindFieldByNumber(number);
    const auto* reflection = message.GetReflection();
    // An absent field counts as holding nothing, so HasField is asked before GetMessage, which
    // would otherwise return the default instance.
    if (!field->is_repeated())
        return reflection->HasField(message, field) && cf_has_unknown_fields(reflection->GetMessage(message, field));
    // One entry with unknown fields is enough; a field with no entries gives false.
    for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (cf_has_unknown_fields(reflection->GetRepeatedMessage(message, field, i)))
            return true;
    }
    return false;
}

// The walk tells, field by field at the top, what the parsed message will
// hold of unknown fields at any depth, as cf_has_unknown_fields tells it
// once the message is built; where it cannot know, it says there may be.
TEST(ParseCost, TellsWhichFieldsHoldUnknownFields)
{
    constexpr int appinfo = public_t::kAppinfoFieldNumber;
    constexpr int lexmap = public_t::kLexmapFieldNumber;
    const wire_t record = wire_t{}.field(1000, nv::APP_LINUX_SESSION).field(1001, 1);
    // Puts the extra bytes inside the record, after its required fields, so they are read as
    // fields of the record and not of the frame.
    const auto appinfo_of = [&](const wire_t& more) {
        return tagged(public_t::MY_APPINFO_NOTIFICATION).field(appinfo, wire_t{record}.raw(more.bytes));
    };
    // A record whose session extension holds one fork with `inside`.
    const auto forked = [&](const wire_t& inside) {
        return wire_t{}.field(206, wire_t{}.field(1, wire_t{}.field(1, 7).raw(inside.bytes)));
    };
    // Field 1999 serves as the unknown field at every level the rows build.
    const wire_t unknown = wire_t{}.field(1999, 1);
    // The extra bytes follow the option's key. Its fields 2 and 3 belong to one oneof, so giving
    // one drops the other along with any unknown fields it held.
    const auto option = [](const wire_t& data) {
        return tagged(public_t::SET_LEXMAP_REQUEST)
            .field(lexmap, wire_t{}.field(1, wire_t{}.field(1, "k").raw(data.bytes)));
    };
    const auto incident = [](const wire_t& members) {
        return tagged(public_t::MY_INCIDENTS_NOTIFICATION)
            .field(incident_field, wire_t{}.field(1, 2).field(2, 7).raw(members.bytes));
    };
    // Five message fields of the top, each holding an unknown field.
    const wire_t five = wire_t{}
                            .field(21, wire_t{}.field(1000, 1).raw(unknown.bytes))
                            .field(lexmap, unknown)
                            .field(80, unknown)
                            .field(120, unknown)
                            .field(130, unknown);

    // The rows fall into groups: what makes a field unknown, how deep it lies, which field of the
    // top it belongs to, and what remains after a merge or a switched oneof. In a merge the
    // unknown fields stay, while a switch away and back starts from an empty member. The number
    // says which field of the top is asked about, so unknown fields elsewhere must not change the
    // answer.
    const struct {
        const char* name;
        wire_t bytes;
        int number;
        bool unknown;
    } rows[] = {
        {"nothing unknown", appinfo_of(forked(wire_t{}.field(2, record))), appinfo, false},
        {"an unknown number in the record", appinfo_of(unknown), appinfo, true},
        {"an extension number nobody registered", appinfo_of(wire_t{}.field(555, "x")), appinfo, true},
        {"a known field of another wire type", appinfo_of(wire_t{}.field(1001, "x")), appinfo, true},
        {"a closed enum's value out of range", appinfo_of(wire_t{}.field(1103, 99999)), appinfo, true},
        {"a closed enum's value out of range, packed, in an extension",
         appinfo_of(wire_t{}.field(1, wire_t{}.field(10, 1).field(2, wire_t{}.varint(3).varint(4444)))), appinfo, true},
        {"a registered extension's known fields", appinfo_of(wire_t{}.field(1, wire_t{}.field(10, 1).field(2, 3))),
         appinfo, false},
        {"deep in a record of a fork", appinfo_of(forked(wire_t{}.field(2, wire_t{record}.raw(unknown.bytes)))),
         appinfo, true},
        {"an unknown group in a fork", appinfo_of(forked(wire_t{}.group(9, wire_t{}))), appinfo, true},
        {"in the record given before, merged", appinfo_of(unknown).field(appinfo, record), appinfo, true},
        {"in another field of the top only", appinfo_of(wire_t{}).field(lexmap, unknown), appinfo, false},
        {"the other field itself", appinfo_of(wire_t{}).field(lexmap, unknown), lexmap, true},
        {"at the top only", appinfo_of(wire_t{}).field(3000, 1), appinfo, false},
        {"the field itself of another wire type", tagged(public_t::MY_APPINFO_NOTIFICATION).field(appinfo, 5), appinfo,
         false},
        {"in a oneof's member, switched away from", option(wire_t{}.field(2, unknown).field(3, wire_t{})), lexmap,
         false},
        {"in a oneof's member, switched to", option(wire_t{}.field(3, wire_t{}).field(2, unknown)), lexmap, true},
        {"in a oneof's member, switched away from and back",
         option(wire_t{}.field(2, unknown).field(3, wire_t{}).field(2, wire_t{})), lexmap, false},
        {"in a oneof's member given again, merged", option(wire_t{}.field(2, unknown).field(2, wire_t{})), lexmap,
         true},
        {"in an entry's oneof member, switched away from", incident(wire_t{}.field(11, unknown).field(10, wire_t{})),
         incident_field, false},
        {"in an entry's oneof member, switched to",
         incident(wire_t{}.field(10, wire_t{}).field(12, wire_t{}.field(3, "to").raw(unknown.bytes))), incident_field,
         true},
        {"in one entry of many",
         incident(wire_t{}).field(incident_field, wire_t{}.field(1, 2).field(2, 7).raw(unknown.bytes)), incident_field,
         true},
        {"in five fields: the fifth is known", tagged(public_t::SET_LEXMAP_REQUEST).raw(five.bytes), 130, true},
        {"in four fields: the others are known",
         tagged(public_t::SET_LEXMAP_REQUEST)
             .field(lexmap, unknown)
             .field(80, unknown)
             .field(120, unknown)
             .field(130, unknown)
             .field(appinfo, record),
         appinfo, false},
    };
    const auto& table = cf_parse_cost_t::of<public_t>();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        public_t parsed;
        ASSERT_TRUE(parsed.ParsePartialFromString(row.bytes.bytes));
        const auto cost = table.walk(row.bytes.bytes.data(), row.bytes.bytes.size());
        ASSERT_FALSE(cost.malformed);
        // Equality is asked of both the walk and the parsed message, though the walk may in
        // general say true when it can't know. These rows stay within what it can follow.
        EXPECT_EQ(cost.unknown_within(row.number), row.unknown);
        EXPECT_EQ(parsed_unknown_within(parsed, row.number), row.unknown);
    }

    // Past the fields the walk keeps, a field may hold some.
    const std::string more = tagged(public_t::SET_LEXMAP_REQUEST).raw(five.bytes).field(appinfo, record).bytes;
    public_t parsed;
    ASSERT_TRUE(parsed.ParsePartialFromString(more));
    ASSERT_FALSE(parsed_unknown_within(parsed, appinfo));
    // The parsed message has nothing unknown there, yet the walk must answer true: a needless look
    // at the message is harmless, whereas a false would hide unknown fields.
    EXPECT_TRUE(table.walk(more.data(), more.size()).unknown_within(appinfo));

    // A walk that stops before the end knows nothing of what follows.
    const std::string clean = appinfo_of(wire_t{}).bytes;
    // The same bytes walked to their end give false, which shows that the two answers of true
    // below come from stopping early.
    EXPECT_FALSE(table.walk(clean.data(), clean.size()).unknown_within(appinfo));
    // A heap bound of zero ends the walk before it has seen the whole record.
    EXPECT_TRUE(table.walk(clean.data(), clean.size(), {0, UINT64_MAX}).unknown_within(appinfo));
    // One byte short, the frame ends inside the record, so the walk can't vouch for what the field
    // holds.
    EXPECT_TRUE(table.walk(clean.data(), clean.size() - 1).unknown_within(appinfo));
}

} // namespace
