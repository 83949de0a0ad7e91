/*
 * Turns SIGHUP and SIGTERM into calls of `hup` and `term` on the event loop, through two signal
 * sets with a wait each. The SIGHUP wait starts again after its slots have run; the SIGTERM wait
 * does not. The blocker and reset_signals work on the calling thread's signal mask instead.
 */
#include "sn_signal_handler.h"

#include <pthread.h>

#include "cf_error.h"

sn_signal_handler_t::sn_signal_handler_t(boost::asio::io_context& io) : hup_set(io), term_set(io)
{
    boost::system::error_code ec;
    hup_set.add(SIGHUP, ec);
    // Skipped after a failure, since a second call would overwrite `ec` and hide the first error.
    if (!ec)
        term_set.add(SIGTERM, ec);
    if (ec)
        cf_throw_system_error(ec, "add");
    std::signal(SIGPIPE, SIG_IGN);
    wait_hup();
    wait_term();
}

void sn_signal_handler_t::wait_hup()
{
    hup_set.async_wait(wrap([this](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            cf_throw_system_error(ec, "SIGHUP");
        hup();
        // One wait serves one signal: without a new one, the next SIGHUP would be caught and run
        // no slot.
        wait_hup();
    }));
}

void sn_signal_handler_t::wait_term()
{
    term_set.async_wait(wrap([this](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            cf_throw_system_error(ec, "SIGTERM");
        // Only the first SIGTERM acts; later ones are caught and do nothing.
        term();
    }));
}

void sn_signal_handler_t::stop()
{
    hup.disconnect_all_slots();
    term.disconnect_all_slots();
    boost::system::error_code ec;
    hup_set.cancel(ec);
    if (!ec)
        term_set.cancel(ec);
    if (ec)
        cf_throw_system_error(ec, "cancel");
}

sn_signal_blocker_t::sn_signal_blocker_t()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    if (const int err = pthread_sigmask(SIG_BLOCK, &blocked, &saved))
        cf_throw_errno("pthread_sigmask", err);
}

sn_signal_blocker_t::~sn_signal_blocker_t()
{
    // After release() the mask is already back, and setting it again could undo a later change.
    if (held)
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void sn_signal_blocker_t::release()
{
    if (const int err = pthread_sigmask(SIG_SETMASK, &saved, nullptr))
        cf_throw_errno("pthread_sigmask", err);
    held = false;
}

void reset_signals()
{
    sigset_t empty;
    sigemptyset(&empty);
    pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    // Ignored signals, such as SIGPIPE here, stay ignored across execve unless reset. Numbers that
    // cannot be changed, such as SIGKILL, make the call fail, and the loop goes on.
    for (int sig = 1; sig <= 64; ++sig)
        std::signal(sig, SIG_DFL);
}
