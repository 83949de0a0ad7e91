#pragma once
// What every link of the daemon does alike on top of the link base: strict
// parsing, the traffic lines of the log, and the report of a failure to the
// link's owner.

#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "cf_basic_ipc_link.h"
#include "cf_log.h"
#include "cf_proto_utils.h"

using sn_error_callback_t = std::function<void(const boost::system::error_code&)>;

class sn_link_t : public cf_ipc_link_t {
protected:
    sn_link_t(std::shared_ptr<cf_local_socket_t> connected, sn_error_callback_t on_failure);

    // Closes the socket, turns end of file into EC_LINK_DISCONNECTED and
    // tells the owner.
    void on_error(const boost::system::error_code& ec) override;

    // Parses a whole frame, every required field at every depth included;
    // on failure the link fails with EC_BAD_MESSAGE_FORMAT.
    template <class Message> bool parse(Message& message, google::protobuf::io::ZeroCopyInputStream* body)
    {
        if (message.ParseFromZeroCopyStream(body))
            return true;
        on_error(nv::EC_BAD_MESSAGE_FORMAT);
        return false;
    }

    // Runs `dispatch`; a result code it throws fails the link after the
    // Debug line "<peer>: <tag>: <text>".
    void guarded(const std::string& peer, const std::string& tag, const std::function<void()>& dispatch);

    sn_error_callback_t error_callback;
};

// "<peer> --> <tag>" for a message received, "<peer> <-- <tag>" for one sent.
void sn_log_received(const std::string& peer, const std::string& tag);
void sn_log_sent(const std::string& peer, const std::string& tag);

template <class Tag> std::string sn_tag_name(Tag tag) { return cf_enum_to_string<Tag>(tag); }
