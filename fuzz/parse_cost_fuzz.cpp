// The cost walk (cf_parse_cost_t) against the parser, on any bytes as a
// frame of each message type a session walks before it parses: the walk
// must never call malformed what the parser takes, never count less than
// the most the parse holds nor fewer blocks than it makes, never count more
// than the worst case that spares a small frame its walk, and, given a
// bound, stay within it or say it went past. What it tells of unknown
// fields in a request's application record is what the parsed record
// holds, and a message the parse leaves lacking a required field it calls
// incomplete. The parse runs as the link runs it, the whole frame in one block,
// with every allocation counted (operator new, with its requested size),
// each block as cf_heap_block lays it out, as the walk counts it.
//
// Input: one byte, whose low three bits pick the type and whose high five
// pick the bound of a second walk (a share of the first walk's heap or
// work), then the frame.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "application.pb.h"
#include "cf_parse_cost.h"
#include "cf_proto_utils.h"
#include "hubd_admin_ipc.pb.h"
#include "hubd_linux_glint_ipc.pb.h"
#include "hubd_prb_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "hubd_sf_ipc.pb.h"
#include "nv_test_counting_new.h"
#include "prb_client_ipc.pb.h"

namespace {

// What the parse did: whether the parser took the bytes (required fields
// aside, which the link checks after), what the message then held, the
// most it held and the blocks it made on the way, what was left once it
// was gone; and whether its application record holds unknown fields.
struct parsed_t {
    bool parsed = false;
    nv_test::heap_counts_t held;
    nv_test::heap_counts_t left;
    bool initialized = false;
    bool record_unknown = false;
};

template <class Message> void record_of(const Message&, parsed_t&) {}
void record_of(const nv::Public2HubdMessage& message, parsed_t& result)
{
    result.record_unknown = cf_has_unknown_fields(message.appinfo());
}

template <class Message> parsed_t parse_counted(const uint8_t* data, size_t size)
{
    parsed_t result;
    nv_test::heap_counts = nv_test::heap_counts_t{true};
    {
        Message message;
        google::protobuf::io::ArrayInputStream body(data, static_cast<int>(size), static_cast<int>(size));
        result.parsed = message.ParsePartialFromZeroCopyStream(&body);
        result.held = nv_test::heap_counts;
        // Uncounted: what it allocates is none of the parse's.
        nv_test::heap_counts.on = false;
        result.initialized = message.IsInitialized();
        record_of(message, result);
    }
    result.left = nv_test::heap_counts;
    return result;
}

struct type_t {
    const char* name;
    const cf_parse_cost_t* table;
    parsed_t (*parse)(const uint8_t*, size_t);
    // The field whose unknown fields the walk is asked about; 0 for none.
    int record_field;
};

template <class Message> type_t type_of(int record_field = 0)
{
    return {Message::descriptor()->full_name().c_str(), &cf_parse_cost_t::of<Message>(), &parse_counted<Message>,
            record_field};
}

// Every type a session's link walks, and the two whose extensions nest
// records, reached here in fewer steps. Eight: the low bits of a byte.
const type_t* types()
{
    static const type_t all[] = {
        type_of<nv::Public2HubdMessage>(nv::Public2HubdMessage::kAppinfoFieldNumber),
        type_of<nv::Admin2HubdMessage>(),
        type_of<nv::SF2HubdMessage>(),
        type_of<nv::Prb2HubdMessage>(),
        type_of<nv::LinuxGlint2HubdMessage>(),
        type_of<prc::ServerMessage>(),
        type_of<nv::AppInfo>(),
        type_of<nv::AppConfig>(),
    };
    static_assert(sizeof all / sizeof all[0] == 8, "a type for each value of three bits");
    return all;
}

using cost_t = cf_parse_cost_t::cost_t;

[[noreturn]] void fault(const type_t& type, size_t size, const cost_t& cost, const parsed_t& parse, const char* what)
{
    std::fprintf(stderr,
                 "parse_cost_fuzz: %s\n  %s, %zu bytes\n"
                 "  walk: heap %llu, objects %llu (%llu held), levels %llu, fields %llu, work %llu%s%s\n"
                 "  parse: %s, heap %lld (at most %lld), objects %lld (at most %lld, %lld made); after: heap %lld, "
                 "objects %lld\n"
                 "  worst case: heap %llu, work %llu\n",
                 what, type.name, size, static_cast<unsigned long long>(cost.heap),
                 static_cast<unsigned long long>(cost.objects), static_cast<unsigned long long>(cost.objects_held),
                 static_cast<unsigned long long>(cost.levels), static_cast<unsigned long long>(cost.fields),
                 static_cast<unsigned long long>(cost.work()), cost.malformed ? ", malformed" : "",
                 cost.over ? ", over" : "", parse.parsed ? "taken" : "refused", static_cast<long long>(parse.held.heap),
                 static_cast<long long>(parse.held.peak), static_cast<long long>(parse.held.objects),
                 static_cast<long long>(parse.held.peak_objects), static_cast<long long>(parse.held.made),
                 static_cast<long long>(parse.left.heap), static_cast<long long>(parse.left.objects),
                 static_cast<unsigned long long>(type.table->worst_heap(size)),
                 static_cast<unsigned long long>(type.table->worst_work(size)));
    std::abort();
}

// The bound of the second walk, from five bits: its lowest names the
// figure bounded (heap or work), the others a share of the whole walk's
// figure, in eighths up to 13/8, or the figure less one, or the figure.
cf_parse_cost_t::bound_t bound_of(uint8_t bits, const cost_t& whole)
{
    const uint64_t figure = bits & 1 ? whole.work() : whole.heap;
    const uint64_t share = bits >> 1;
    uint64_t limit = figure;
    if (share < 14)
        limit = figure * share / 8;
    else if (share == 14)
        limit = figure > 0 ? figure - 1 : 0;
    cf_parse_cost_t::bound_t bound;
    (bits & 1 ? bound.work : bound.heap) = limit;
    return bound;
}

bool same(const cost_t& a, const cost_t& b)
{
    return a.heap == b.heap && a.objects == b.objects && a.objects_held == b.objects_held && a.levels == b.levels &&
           a.fields == b.fields && a.incomplete == b.incomplete && a.malformed == b.malformed && a.over == b.over &&
           std::equal(a.unknown_in, a.unknown_in + a.unknown_count, b.unknown_in, b.unknown_in + b.unknown_count) &&
           a.unknown_more == b.unknown_more;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    types(); // the tables, made before anything is counted
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const type_t& type = types()[data[0] & 7];
    const uint8_t bound_bits = data[0] >> 3;
    ++data;
    --size;

    const cost_t cost = type.table->walk(data, size);
    const parsed_t parse = type.parse(data, size);

    if (cost.over)
        fault(type, size, cost, parse, "a walk without a bound stopped at one");
    if (cost.malformed && parse.parsed)
        fault(type, size, cost, parse, "the walk called malformed what the parser takes");
    // What the walk admits, the parse holds and makes within it, whether
    // the parser takes the bytes in the end or refuses them partway.
    if (!cost.malformed &&
        (static_cast<int64_t>(cost.heap) < parse.held.peak || static_cast<int64_t>(cost.objects) < parse.held.made ||
         static_cast<int64_t>(cost.objects_held) < parse.held.peak_objects))
        fault(type, size, cost, parse, "the parse holds or makes more than the walk counted");
    if (parse.parsed && !parse.initialized && !cost.incomplete)
        fault(type, size, cost, parse, "the walk missed a required field the message lacks");
    if (type.record_field != 0 && parse.parsed && cost.unknown_within(type.record_field) != parse.record_unknown)
        fault(type, size, cost, parse, "the walk told otherwise of the record's unknown fields than the parse");
    if (parse.left.heap != 0 || parse.left.objects != 0)
        fault(type, size, cost, parse, "the parse left blocks behind once its message was gone");
    if (cost.heap > type.table->worst_heap(size) || cost.work() > type.table->worst_work(size))
        fault(type, size, cost, parse, "the walk counted more than the worst case of its size");

    const cf_parse_cost_t::bound_t bound = bound_of(bound_bits, cost);
    const cost_t bounded = type.table->walk(data, size, bound);
    if (!bounded.over && !same(bounded, cost))
        fault(type, size, bounded, parse, "a walk within its bound counted otherwise than the whole walk");
    if (!bounded.malformed && !bounded.over && (bounded.heap > bound.heap || bounded.work() > bound.work))
        fault(type, size, bounded, parse, "a walk went past its bound without saying so");
    if (bounded.over && cost.heap <= bound.heap && cost.work() <= bound.work)
        fault(type, size, bounded, parse, "a walk said it went past a bound the whole walk is within");
    if (bounded.over &&
        (bounded.heap > cost.heap || bounded.objects > cost.objects || bounded.objects_held > cost.objects_held ||
         bounded.levels > cost.levels || bounded.fields > cost.fields))
        fault(type, size, bounded, parse, "a walk stopped at its bound counted more than the whole walk");
    return 0;
}
