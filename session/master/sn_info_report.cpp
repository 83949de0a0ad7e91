/*
 * Writes the protobuf wire format by hand in two passes. The first adds up the lengths from record
 * to session to report, since each length stands before its content; the second writes tags,
 * lengths and bytes into a frame of that size. Both must include the same fields under the same
 * conditions, or the lengths no longer match the bytes.
 */
#include "sn_info_report.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "hubd_session_ipc.pb.h"

namespace {

using google::protobuf::internal::WireFormatLite;
using coded_t = google::protobuf::io::CodedOutputStream;
constexpr auto delimited = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

// A length-delimited field of one-byte tag: the tag, the length, the bytes.
uint64_t delimited_size(uint64_t size) { return 1 + coded_t::VarintSize64(size) + size; }

uint8_t* write_length(int field, uint64_t size, uint8_t* at)
{
    at = WireFormatLite::WriteTagToArray(field, delimited, at);
    return coded_t::WriteVarint64ToArray(size, at);
}

// SessionFork's fields: pid, appinfo, security_context.
uint64_t fork_size(const sn_info_report_t::session_t& session)
{
    // The 1 is the tag, which takes one byte for field numbers up to 15 only. The pid is counted
    // even when 0, as the writer does not leave it out.
    uint64_t size = 1 + coded_t::VarintSize32(session.pid);
    for (const nv::AppInfo* record : session.records)
        size += delimited_size(static_cast<uint64_t>(record->GetCachedSize()));
    if (session.security_context && !session.security_context->empty())
        size += delimited_size(session.security_context->size());
    return size;
}

} // namespace

std::shared_ptr<const cf_ipc_frame_t> sn_info_report_t::frame(unsigned revision, const std::vector<session_t>& sessions)
{
    std::vector<uint64_t> forks;
    forks.reserve(sessions.size());
    uint64_t info = 0;
    for (const session_t& session : sessions) {
        forks.push_back(fork_size(session));
        // A session of 300 bytes adds 303: one for the tag, two for the length and the bytes
        // themselves.
        info += delimited_size(forks.back());
    }
    // Session2HubdMessage: tag, config_revision, info.
    const auto tag = nv::Session2HubdMessage::MY_INFO_NOTIFICATION;
    const uint64_t body = 1 + coded_t::VarintSize32(tag) + 1 + coded_t::VarintSize32(revision) + delimited_size(info);
    return cf_ipc_frame_t::make(body, [&](uint8_t* at) {
        at = WireFormatLite::WriteEnumToArray(1, tag, at);
        at = WireFormatLite::WriteUInt32ToArray(2, revision, at);
        at = write_length(3, info, at);
        for (size_t i = 0; i < sessions.size(); ++i) {
            const session_t& session = sessions[i];
            at = write_length(1, forks[i], at);
            at = WireFormatLite::WriteUInt32ToArray(1, session.pid, at);
            for (const nv::AppInfo* record : session.records) {
                at = write_length(2, static_cast<uint64_t>(record->GetCachedSize()), at);
                // Uses the cached sizes of nested messages too, so a record changed after
                // ByteSizeLong() would be written with wrong lengths.
                at = record->SerializeWithCachedSizesToArray(at);
            }
            if (session.security_context && !session.security_context->empty())
                at = WireFormatLite::WriteStringToArray(3, *session.security_context, at);
        }
    });
}
