#pragma once
// The session's list of application information about the programs that run
// for it (its components and the user's front ends), with one stream of
// changes that also carries what HubD publishes.

#include <cstdint>

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>
#include <google/protobuf/repeated_field.h>

#include "application.pb.h"
#include "error.pb.h"
#include "sn_signal.h"

class sn_app_hub_t : boost::noncopyable {
public:
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;
    using appinfo_signal_t = sn_signal_t<void(const nv::AppInfo&)>;

    // `hubd_appinfo` is the store's list of HubD's entries and
    // `hubd_appinfo_changed` the store's signal for each accepted entry.
    sn_app_hub_t(const appinfo_list_t& hubd_appinfo, appinfo_signal_t& hubd_appinfo_changed);

    // Merges a record: new, replacing a different one whole, or ignored when
    // equal. Components are keyed by application, front ends by application
    // and pid.
    void update(nv::AppInfo info);
    void started(nv::Application app, int32_t pid);
    void stopping(nv::Application app, int32_t pid);
    void exited(nv::Application app, int32_t pid, nv::ErrorCode code);
    // A front end went away: announced as exited with EC_LINK_DISCONNECTED,
    // then withdrawn from the list.
    void remove(nv::Application app, int32_t pid);

    // HubD's entries followed by the session's own.
    appinfo_list_t appinfo_list() const;

    appinfo_signal_t appinfo_changed;
    // The session's own list only, for the master.
    sn_signal_t<void(const appinfo_list_t&)> appinfo_list_changed;

private:
    const appinfo_list_t& hubd_appinfo;
    appinfo_list_t own;
    boost::signals2::scoped_connection hubd_connection;
};
