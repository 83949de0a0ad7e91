#pragma once
// The request logic for one client of the session's ".admin" socket. The
// session answers the option maps from its store of HubD's state, with one
// frame for every client that asks while they are unchanged, and refuses
// the requests that would change HubD's state; nothing is relayed.

#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "sn_admin_tie.h"

class sn_store_t;
class sn_loop_share_t;
class sn_public_notices_t;
class sn_user_budget_t;

class sn_admin_connection_t : public sn_admin_tie_t::delegate_t, boost::noncopyable {
public:
    // Starts reading at once. The store and the notices (the answers' shared
    // frames) outlive the connection. `on_error` is called once, when the
    // link fails or a request ends the connection; the owner may destroy
    // the connection inside that call.
    // What the client's link holds counts in `budget` when one is given,
    // as `holder`'s; a stranger's frames take the loop within `loop_share`.
    sn_admin_connection_t(std::shared_ptr<cf_local_socket_t> socket, sn_store_t& store, sn_public_notices_t& notices,
                          sn_error_callback_t on_error, sn_user_budget_t* budget = nullptr,
                          const sn_holder_t& holder = sn_root_holder, sn_loop_share_t* loop_share = nullptr);
    // Closes the socket.
    ~sn_admin_connection_t() override;

    // The session stops: closes the socket; nothing is reported afterwards.
    // A failing close throws the link's "close" system error.
    void close();

    // "Admin " and the tie's address: the prefix of this client's lines.
    const std::string& name() const { return tie->name(); }

    void error_occurred(const boost::system::error_code& ec) override;
    void lexmap_request_received(bool active, bool hardcoded, bool master) override;
    void set_lexmap_request_received(nv::LexMap lexmap) override;
    void connect_to_cx_request_received(nv::CXConnection settings) override;
    void disconnect_from_cx_request_received() override;
    void rollback_update_request_received() override;

private:
    sn_store_t& store;
    sn_public_notices_t& notices;
    sn_error_callback_t error_callback;
    std::shared_ptr<sn_admin_tie_t> tie;
};
