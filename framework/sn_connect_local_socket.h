#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/path.hpp>

// A new stream socket connected to the socket at `path`, close-on-exec.
// Throws ENAMETOOLONG for a path above 107 bytes and a filesystem error
// "connect" with the path when nothing accepts there.
std::shared_ptr<boost::asio::local::stream_protocol::socket>
sn_connect_local_socket(boost::asio::io_context& io, const boost::filesystem::path& path);
