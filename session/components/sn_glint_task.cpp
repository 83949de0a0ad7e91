#include "sn_glint_task.h"

#include <string>
#include <utility>

sn_glint_task_t::sn_glint_task_t(boost::asio::io_context& io_context, const nv::SessionConfig& session,
                                 sn_store_t& session_store, sn_app_hub_t& hub, sn_component_sockets_t& supervisor,
                                 exit_callback_t on_exit)
    : sn_component_task_t(io_context, session, session_store, hub, std::move(on_exit)), monitor(supervisor)
{}

void sn_glint_task_t::prb_request_received(uint32_t uid)
{
    monitor.get_prb_socket(uid, wrap([this, uid](nv::Error error, std::string path) {
                               if (tie->is_open())
                                   tie->send_get_prb_response(uid, path, error);
                           }));
}
