#pragma once
// Syslog where the machine has none: in a private mount namespace with an
// empty /dev, a datagram socket at /dev/log collects what syslog(3) sends.
// For a forked child only: the namespace is the calling process's.

#include <functional>
#include <string>

namespace nv_test {

// The status with_dev_log returns when the namespace cannot be made (the
// test skips).
constexpr int dev_log_skip_status = 77;

// Runs `body` with the socket's descriptor (2 s receive timeout); 0, or
// dev_log_skip_status with the reason on stdout.
int with_dev_log(const std::function<void(int fd)>& body);

// The next datagram as "<priority> ident[pid]: text", the syslog time stamp
// left out; "none" when nothing arrives.
std::string next_datagram(int fd);

} // namespace nv_test
