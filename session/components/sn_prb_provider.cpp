/*
 * Gets a connection to the Prober and keeps track of it with a table-driven state machine.
 * Launches, socket answers, the retry timer, link failures and the public calls all become events
 * for handle, which finds the matching row, sets the new state and runs the row's action. A new
 * connector is announced to the signal's slots, and once enough of them have called unlock the
 * monitor is told. Callbacks are wrapped, so that invalidate can cut off those of an earlier
 * attempt.
 */
#include "sn_prb_provider.h"

#include <cstddef>
#include <utility>

#include <boost/asio/error.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "sn_connect_local_socket.h"
#include "sn_timer_fired.h"

namespace {

using state_t = sn_prb_provider_t::state_t;

// A set of states, one bit each.
constexpr unsigned of(state_t state) { return 1u << static_cast<int>(state); }
// Joins the bits by recursion: states numbered 1 and 2 give 2 | 4 = 6.
template <class... more_t> constexpr unsigned of(state_t state, more_t... more) { return of(state) | of(more...); }
// Listed by hand: a state left out here would match no row that uses `any`.
constexpr unsigned any = of(state_t::idle, state_t::asking, state_t::locked, state_t::unlocked, state_t::retry_wait,
                            state_t::reconnect_pending);

// No state meets two rows of one event, so the first match is the only one.
template <class row_t, size_t count> constexpr bool unambiguous(const row_t (&rows)[count])
{
    // Compares each pair of rows once. The two ev_launched rows pass because their state sets
    // share no bit, so the AND is 0.
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            if (rows[i].event == rows[j].event && (rows[i].from & rows[j].from) != 0)
                return false;
    return true;
}

} // namespace

// The fixed underlying type lets the class declare this enum without its values.
enum sn_prb_provider_t::event_t : int {
    ev_launched,
    ev_refused,
    ev_connected,
    ev_connect_failed,
    ev_retry,
    ev_all_unlocked,
    ev_link_failed,
    ev_get_prb,
    ev_stop,
};

enum sn_prb_provider_t::action_t : int {
    nothing,
    ask,
    announce,
    arm_retry,
    tell_monitor,
    report,
    report_and_ask,
    shut_down,
};

// An event without a row for the current state is ignored: ev_retry while locked does nothing.
struct sn_prb_provider_t::row_t {
    unsigned from; // states, `of` or `any`
    event_t event;
    action_t action;
    state_t to;
};

// The header's table, row by row.
// clang-format off
constexpr sn_prb_provider_t::row_t sn_prb_provider_t::transitions[] = {
    // from                                              event              action          to
    {any & ~of(state_t::locked, state_t::unlocked),      ev_launched,       ask,            state_t::asking},
    {of(state_t::locked, state_t::unlocked),             ev_launched,       nothing,        state_t::reconnect_pending},
    {of(state_t::asking),                                ev_refused,        nothing,        state_t::retry_wait},
    {of(state_t::asking),                                ev_connected,      announce,       state_t::locked},
    {of(state_t::asking),                                ev_connect_failed, arm_retry,      state_t::retry_wait},
    {of(state_t::retry_wait),                            ev_retry,          ask,            state_t::asking},
    {of(state_t::locked),                                ev_all_unlocked,   tell_monitor,   state_t::unlocked},
    {of(state_t::idle, state_t::locked, state_t::unlocked), ev_link_failed, report,         state_t::idle},
    {of(state_t::reconnect_pending),                     ev_link_failed,    report_and_ask, state_t::asking},
    {any,                                                ev_get_prb,        ask,            state_t::asking},
    {any,                                                ev_stop,           shut_down,      state_t::idle},
};
// clang-format on

sn_prb_provider_t::sn_prb_provider_t(boost::asio::io_context& loop, monitor_t hooks)
    : io(loop), monitor(std::move(hooks)), retry_timer(loop)
{
    launched_connection = monitor.prb_launched.connect([this] { handle(ev_launched); });
}

// Subscribers may still share the connector, so dropping our pointer alone need not close the
// link.
sn_prb_provider_t::~sn_prb_provider_t() { close_connector(); }

// Swallows exceptions, since one leaving a destructor would end the process. The pointer stays
// set, so stop and then the destructor both call close on the same connector.
void sn_prb_provider_t::close_connector() noexcept
{
    if (connector) {
        try {
            connector->close();
        } catch (...) {
        }
    }
}

void sn_prb_provider_t::handle(event_t event, const boost::system::error_code& link_error)
{
    static_assert(unambiguous(transitions));
    for (const row_t& row : transitions) {
        if (row.event == event && (row.from & of(state_)) != 0) {
            // The state changes before the action, because an action can come back here: a slot
            // called by announce may unlock at once, which needs the state to be locked already.
            state_ = row.to;
            act(row.action, link_error);
            return;
        }
    }
}

void sn_prb_provider_t::act(action_t action, const boost::system::error_code& link_error)
{
    switch (action) {
    case nothing: break;
    case ask: ask_monitor(); break;
    case announce:
        // Counted before the signal, as slots may call unlock while it runs. With two slots the
        // count goes 2, 1, 0, and the second unlock raises ev_all_unlocked.
        unlock_count = static_cast<int64_t>(signal.num_slots());
        signal(boost::system::error_code(), connector);
        break;
    case arm_retry:
        // The failed attempt never reached `connector`, so what is closed here is the link of an
        // earlier one, if there was any.
        close_connector();
        retry_timer.expires_after(retry_delay);
        retry_timer.async_wait(wrap([this](const boost::system::error_code& ec) { retry_timer_expired(ec); }));
        break;
    case tell_monitor:
        CF_LOG(cf_debug, "sn_prb_provider_t: unlock Prober");
        monitor.prb_unlocked();
        break;
    case report: signal(link_error, nullptr); break;
    case report_and_ask:
        // Subscribers hear of the loss before the next attempt can announce a new connector.
        signal(link_error, nullptr);
        ask_monitor();
        break;
    case shut_down:
        // Comes first, so that nothing cancelled or closed below calls back. Subscribers get no
        // signal of a stop.
        invalidate();
        launched_connection.disconnect();
        retry_timer.cancel();
        close_connector();
        break;
    }
}

void sn_prb_provider_t::ask_monitor()
{
    // A late answer, timer or link failure of an earlier attempt must not
    // act on this one.
    invalidate();
    retry_timer.cancel();
    // Wrapped only after invalidate, which would otherwise cut off this answer too.
    monitor.get_own_prb_socket(wrap([this](nv::Error error, std::string path) { socket_answered(error, path); }));
}

void sn_prb_provider_t::get_prb() { handle(ev_get_prb); }

// Has an effect only in retry_wait, where it also cuts a running timer short, as ask_monitor
// cancels it.
void sn_prb_provider_t::retry() { handle(ev_retry); }

// A call for an earlier connector is ignored. Calls are counted, not callers, so a subscriber must
// unlock once per connector or it uses up another's turn.
void sn_prb_provider_t::unlock(const std::shared_ptr<sn_prb_connector_t>& subscriber_connector)
{
    if (state_ != state_t::locked || subscriber_connector != connector || unlock_count <= 0)
        return;
    if (--unlock_count == 0)
        handle(ev_all_unlocked);
}

void sn_prb_provider_t::stop() { handle(ev_stop); }

void sn_prb_provider_t::socket_answered(const nv::Error& error, const std::string& path)
{
    if (error.has_code()) {
        // No timer: a Prober that cannot give a socket now is asked again
        // after the next reload or launch.
        CF_LOG(cf_error, "Cannot get Prober: " << cf_error_text(error));
        handle(ev_refused);
        return;
    }
    CF_LOG(cf_debug, "sn_prb_provider_t: connect to Prober socket " << cf_quote_path(path));
    // Kept local until create succeeds, so that a failure leaves `connector` as it was.
    std::shared_ptr<sn_prb_connector_t> connected;
    try {
        connected = sn_prb_connector_t::create(sn_connect_local_socket(io, path),
                                               wrap([this](const boost::system::error_code& ec) { link_failed(ec); }));
    } catch (const boost::system::system_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        handle(ev_connect_failed);
        return;
    }
    // Must be set before the event, whose announce action hands `connector` to the slots.
    connector = std::move(connected);
    handle(ev_connected);
}

void sn_prb_provider_t::retry_timer_expired(const boost::system::error_code& ec)
{
    // A cancelled wait completes as well, with an error, and must not count as a retry.
    if (sn_timer_fired(ec))
        handle(ev_retry);
}

void sn_prb_provider_t::link_failed(const boost::system::error_code& ec)
{
    CF_LOG(cf_debug, "Prober: " << ec.message());
    handle(ev_link_failed, ec);
}
