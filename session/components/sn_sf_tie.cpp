/*
 * Routes each message type the Sifter sends to its handler; statistics are checked here and handed
 * to the delegate.
 */
#include "sn_sf_tie.h"

const std::vector<sn_sf_tie_t::handler_t> sn_sf_tie_t::handlers = {
    {nv::SF2HubdMessage::GET_CONFIG_REQUEST, &sn_sf_tie_t::config_request},
    {nv::SF2HubdMessage::MY_INFO_NOTIFICATION, &sn_sf_tie_t::info_notification},
    {nv::SF2HubdMessage::MY_STAT_NOTIFICATION, &sn_sf_tie_t::stat_notification},
};

void sn_sf_tie_t::stat_notification(nv::SF2HubdMessage& message)
{
    require(message.has_stat());
    // Kept as the latest statistics until the next.
    require_kept_within(message.stat().ByteSizeLong());
    // Moved out last, since the size check needs the message whole.
    delegate->stat_notification_received(std::move(*message.mutable_stat()));
}
