/*
 * Answers one admin client's requests, which reach it as the delegate of its tie. A lexmap query
 * is answered from the notices once the store has maps; the four requests that would change
 * something get a permission error as their reply. Link errors go to the owner's callback.
 */
#include "sn_admin_connection.h"

#include <utility>

#include "cf_error.h"
#include "sn_public_notices.h"
#include "sn_store.h"

sn_admin_connection_t::sn_admin_connection_t(std::shared_ptr<cf_local_socket_t> socket, sn_store_t& store_,
                                             sn_public_notices_t& notices_, sn_error_callback_t on_error,
                                             sn_user_budget_t* budget, const sn_holder_t& holder,
                                             sn_loop_share_t* loop_share)
    : store(store_), notices(notices_), error_callback(std::move(on_error)),
      tie(sn_admin_tie_t::create(std::move(socket), this, budget, holder, loop_share))
{}

// The tie is shared and so can outlive this object, whose address it was given as its delegate.
sn_admin_connection_t::~sn_admin_connection_t() { tie->detach(); }

void sn_admin_connection_t::close()
{
    // If this throws, detaching is left to the destructor.
    tie->close();
    tie->detach();
}

void sn_admin_connection_t::error_occurred(const boost::system::error_code& ec)
{
    // The owner may destroy this connection, and with it the callback,
    // while the callback runs.
    const auto callback = error_callback;
    // Must stay the last statement, since members may be gone once it returns.
    callback(ec);
}

void sn_admin_connection_t::lexmap_request_received(bool active, bool hardcoded, bool master)
{
    // Without maps the client gets no reply from here; the error goes to the caller instead.
    if (!store.has_lexmaps())
        throw nv::make_error_code(nv::EC_NOT_READY);
    tie->send_get_lexmap_response(notices.admin_lexmap_answer(active, hardcoded, master));
}

// Root's tools may read HubD's state here, never change it.

void sn_admin_connection_t::set_lexmap_request_received(nv::LexMap)
{
    tie->send_set_lexmap_response({}, sn_make_error(nv::EC_PERMISSION_DENIED));
}

void sn_admin_connection_t::connect_to_cx_request_received(nv::CXConnection)
{
    tie->send_connect_to_cx_response(sn_make_error(nv::EC_PERMISSION_DENIED));
}

void sn_admin_connection_t::disconnect_from_cx_request_received()
{
    tie->send_disconnect_from_cx_response(sn_make_error(nv::EC_PERMISSION_DENIED));
}

void sn_admin_connection_t::rollback_update_request_received()
{
    // As in the other refusals, the error travels in the reply and nothing is thrown; the 0 only
    // fills the argument beside it.
    tie->send_rollback_update_response(0, sn_make_error(nv::EC_PERMISSION_DENIED));
}
