#include "sn_link.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <utility>

#include <malloc.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sn_async_wait_uncounted.h"
#include "sn_log_limiter.h"

namespace {

// The peer as its lines are counted: by uid, which it keeps across all the
// connections it makes.
std::string peer_source(cf_local_socket_t* socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (socket && ::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        length == sizeof credentials)
        return "uid " + std::to_string(credentials.uid);
    return "unknown peer";
}

// The source of all strangers' lines together.
const std::string strangers_source = "strangers";

// The limiter of these lines, one per event loop: made at its first use and
// gone with its loop, which has it write what it still counts. Made after
// the loop's timers, it goes before them.
class missing_fields_limiter_t : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit missing_fields_limiter_t(boost::asio::io_context& io) : service(io), limiter(std::in_place, io, cf_error)
    {}

    bool admit(const std::string& source) { return limiter && limiter->admit(source); }
    bool admit(const std::string& source, const std::string& class_source)
    {
        return limiter && limiter->admit(source, class_source);
    }

private:
    void shutdown() override { limiter.reset(); }

    std::optional<sn_log_limiter_t> limiter;
};

boost::asio::execution_context::id missing_fields_limiter_t::id;

// Gives the heap's free pages back to the system once large parsed messages
// have stopped going: the allocator keeps what it frees for the next
// allocation, and a session that parsed a large frame would otherwise keep
// its size. Not while they keep going: each would fault the pages back in
// that a trim gave away, so a trim comes only after a whole quiet period
// without a large message gone, and so at most once a period. Large
// messages are counted as they go; the heap is never walked to find them.
// A flood of small frames leaves as much behind (the buffers of a thousand
// clients that filled their sockets and went): once such clients have gone
// and a period has passed quietly, the heap is given back when what is free
// of it well exceeds what is in use (trim_free).
class heap_trimmer_t : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit heap_trimmer_t(boost::asio::io_context& io) : service(io), loop(io), timer(io) {}

    // A message that held much parsed has gone; `account`, when it is not
    // null, is whose frame it was, which the trim is then charged to.
    void freed(cf_loop_account_t* account)
    {
        large = true;
        settled(account);
    }
    // A client has gone, and what it held with it: the heap is looked at
    // after the next quiet period.
    void settled(cf_loop_account_t* account)
    {
        if (account)
            charged_to = account->handle();
        if (armed) {
            recent = true;
            return;
        }
        armed = true;
        wait_quiet();
    }

private:
    static constexpr auto quiet_period = std::chrono::seconds(1);
    // What is free of the heap is given back once it is at least this
    // much and more than is in use: below, a trim would free little and
    // soon fault it back in.
    static constexpr size_t trim_free = size_t{4} << 20;

    static bool mostly_free()
    {
        const struct mallinfo2 heap = ::mallinfo2();
        return heap.fordblks >= trim_free && heap.fordblks > heap.uordblks;
    }

    // The wait keeps no loop from running out of work.
    void wait_quiet()
    {
        timer.expires_after(quiet_period);
        sn_async_wait_uncounted(loop, timer, [this](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (std::exchange(recent, false)) {
                wait_quiet();
                return;
            }
            armed = false;
            const auto account = std::exchange(charged_to, {}).lock();
            const cf_loop_charge_t charge(account.get());
            if (std::exchange(large, false) || mostly_free())
                ::malloc_trim(0);
        });
    }

    void shutdown() override { timer.cancel(); }

    boost::asio::io_context& loop;
    boost::asio::steady_timer timer;
    bool armed = false;
    // A large message went, or a client, during the period that runs.
    bool recent = false;
    // A large message went since the last trim: the heap is trimmed.
    bool large = false;
    // The strangers' share, when a frame of theirs was among those.
    std::weak_ptr<cf_loop_account_t> charged_to;
};

boost::asio::execution_context::id heap_trimmer_t::id;

// Every link runs on an io_context.
boost::asio::io_context& loop_of(cf_local_socket_t& socket)
{
    return static_cast<boost::asio::io_context&>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
}

} // namespace

sn_link_t::sn_link_t(std::shared_ptr<cf_local_socket_t> connected, sn_error_callback_t on_failure)
    : error_callback(std::move(on_failure))
{
    socket = std::move(connected);
}

void sn_link_t::on_error(const boost::system::error_code& ec)
{
    // The owner's lines about a stranger's link failing are the stranger's.
    const cf_log_mark_t mark(cf_log_marked() || peer_is_stranger());
    close_socket();
    // A peer that closes while our bytes are still unread shows as a reset
    // or a broken pipe rather than end of file: it closed the link all the
    // same.
    const bool peer_closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
                             ec == boost::asio::error::broken_pipe;
    const boost::system::error_code reported = peer_closed ? nv::make_error_code(nv::EC_LINK_DISCONNECTED) : ec;
    if (error_callback)
        error_callback(reported);
}

void sn_link_t::guarded(const std::string& peer, const std::string& tag, const std::function<void()>& dispatch)
{
    try {
        dispatch();
    } catch (const boost::system::error_code& ec) {
        if (!peer.empty())
            CF_LOG(cf_debug, peer << ": " << tag << ": " << ec.message());
        on_error(ec);
    }
}

bool sn_link_t::peer_line_admitted()
{
    // Called while reading: the socket is there.
    auto& limiter = boost::asio::use_service<missing_fields_limiter_t>(loop_of(*socket));
    const std::string source = peer_source(socket.get());
    return peer_is_stranger() ? limiter.admit(source, strangers_source) : limiter.admit(source);
}

void sn_link_t::log_missing_fields(const google::protobuf::Message& message)
{
    if (peer_line_admitted())
        cf_log(cf_error, cf_missing_fields_text(message));
}

bool sn_link_t::admit_frame(cost_table_t table_of, google::protobuf::io::ZeroCopyInputStream* body)
{
    // The link hands each frame whole in one piece.
    const void* data = nullptr;
    int size = 0;
    if (body->Next(&data, &size))
        body->BackUp(size);
    current_frame = frame_t{data, static_cast<size_t>(size), table_of, nullptr, std::nullopt};
    const auto room = frame_room();
    if (!room)
        return true;
    const cf_parse_cost_t& table = table_of();
    current_frame.table = &table;
    const uint64_t bytes = current_frame.size;
    const uint64_t worst_heap = table.worst_heap(bytes);
    // A frame whose time is bounded is always walked: the walk tells what
    // it is, and so what it causes beyond its parse.
    const bool bounded_work = room->work != std::numeric_limits<uint64_t>::max();
    if (!bounded_work && bytes + worst_heap <= room->heap) {
        parsed_held = worst_heap;
        backlog_changed();
        return is_open();
    }
    const uint64_t heap_room = room->heap > bytes ? room->heap - bytes : 0;
    const cf_parse_cost_t::cost_t cost = table.walk(current_frame.data, bytes, {heap_room, room->work});
    current_frame.cost = cost;
    const uint64_t beyond = bounded_work && !cost.malformed && !cost.over ? work_beyond_parse(cost) : 0;
    const uint64_t work = cost.work() + beyond;
    frame_worked(work);
    if (cost.malformed) {
        on_error(nv::EC_BAD_MESSAGE_FORMAT);
        return false;
    }
    if (cost.over || bytes + cost.heap > room->heap || work > room->work) {
        if (peer_line_admitted())
            log_refused(*room, cost, work);
        fail_later(nv::EC_LIMIT_REACHED);
        return false;
    }
    parsed_held = cost.heap;
    backlog_changed();
    return is_open();
}

void sn_link_t::frame_done()
{
    const uint64_t held = std::exchange(parsed_held, 0);
    current_frame = frame_t{};
    if (held == 0)
        return;
    backlog_changed();
    if (held >= trim_from && socket)
        boost::asio::use_service<heap_trimmer_t>(loop_of(*socket)).freed(loop_account());
}

void sn_link_t::heap_settled()
{
    if (socket)
        boost::asio::use_service<heap_trimmer_t>(loop_of(*socket)).settled(loop_account());
}

void sn_link_t::require_kept_within(uint64_t kept_bytes)
{
    if (current_frame.table && frame_cost().heap > kept_multiple * kept_bytes + kept_floor)
        throw nv::make_error_code(nv::EC_LIMIT_REACHED);
}

const cf_parse_cost_t::cost_t& sn_link_t::frame_cost()
{
    if (!current_frame.cost)
        current_frame.cost = current_frame.table_of().walk(current_frame.data, current_frame.size);
    return *current_frame.cost;
}

void sn_link_t::log_refused(const frame_room_t& room, const cf_parse_cost_t::cost_t& cost, uint64_t work)
{
    std::ostringstream text;
    const char* const at_least = cost.over ? "more than " : "";
    text << peer_name() << ": frame of " << current_frame.size << " bytes refused: parsed, it would hold " << at_least
         << cost.heap << " bytes";
    if (work > room.work) {
        text << " and take the event loop " << at_least << work / 1000 << " us, past the " << room.work / 1000
             << " us a stranger's frame may take";
    } else {
        const uint64_t left = room.heap > current_frame.size ? room.heap - current_frame.size : 0;
        text << ", past the " << left << " its sender may still hold";
    }
    cf_log(cf_error, text.str());
}

void sn_log_received(const std::string& peer, const std::string& tag) { CF_LOG(cf_debug, peer << " --> " << tag); }

void sn_log_sent(const std::string& peer, const std::string& tag) { CF_LOG(cf_debug, peer << " <-- " << tag); }

void sn_log_unsent(const std::string& peer, const std::string& tag, size_t size)
{
    CF_LOG(cf_error, peer << " <-- " << tag << ": " << nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE).message() << " ("
                          << size << " bytes)");
}
