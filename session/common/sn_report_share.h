#pragma once
// The strangers' share of the master's report to HubD, and what a record
// counts in it. Strangers' records of all sessions together hold at most
// the share; past it, the session whose strangers hold the most gives way
// first. A session whose strangers hold more than the whole share would
// give way at once, so it leaves them out itself: the master then never
// reads, nor is kept busy by, records it could not report.
//
// The share: room for several hundred tools of other users at a few
// hundred bytes a record, and small enough that HubD reads it in about the
// time an OPEN costs without it. The report that names a new session goes
// before the OPEN's answer, so what strangers hold in it delays every
// login.

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>

#include "application.pb.h"

constexpr uint64_t sn_report_stranger_limit = 256 << 10;

// The bytes a record takes in a session's entry of the report, from the
// size last computed for it (ByteSizeLong).
inline uint64_t sn_reported_size(const nv::AppInfo& record)
{
    const size_t bytes = record.GetCachedSize();
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bytes) + bytes;
}
