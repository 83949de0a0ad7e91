#pragma once
// The master's report of every session's records to HubD: the frame of a
// MY_INFO_NOTIFICATION, written straight from the records the sessions
// sent, byte for byte what the message built from copies of them would
// serialize to. With many sessions the report is large; a copy of every
// record, made after each fork, would write into pages the master shares
// with its session processes, each write a page copied.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application.pb.h"
#include "cf_ipc_frame.h"

struct sn_info_report_t {
    struct session_t {
        uint32_t pid;
        // Left out when empty.
        const std::string* security_context;
        // Each with its size cached (ByteSizeLong), unchanged until the
        // frame is built.
        std::vector<const nv::AppInfo*> records;
    };

    // Throws a system error (EC_BAD_MESSAGE_SIZE) when the report is above
    // the largest frame.
    static std::shared_ptr<const cf_ipc_frame_t> frame(unsigned revision, const std::vector<session_t>& sessions);
};
