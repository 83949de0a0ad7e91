#pragma once
// Whole-file and exact-size reads and writes, digests of files, and the
// description of an executable.

#include <cstddef>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/message.h>

#include "application.pb.h"

// Reads to end of file whatever size stat reports, so it serves for /proc.
std::string sn_load_file(const boost::filesystem::path& path);
// Reads exactly the size that fstat reports.
std::string cf_read_file(const std::string& path);

// The reporting forms set `ec` only on failure.
void cf_read_exact(int fd, void* buf, size_t size, boost::system::error_code& ec);
void cf_read_exact(int fd, void* buf, size_t size);
void cf_write_exact(int fd, const char* data, size_t size, boost::system::error_code& ec);
void cf_write_exact(int fd, const void* data, size_t size);

// Raw digests: 32 bytes of SHA-256, 16 of MD5. Failures are
// cf_proto_exception_t with the quoted path in the text.
std::string cf_file_sha256(const std::string& path);
std::string cf_file_md5(const boost::filesystem::path& path);

nv::AppExeInfo cf_make_app_exe_info(const char* version, int argc, char** argv);
nv::AppExeInfo cf_make_app_exe_info(const char* version, const boost::filesystem::path& exe);

std::ostream& cf_print_message_json(std::ostream& out, const google::protobuf::Message& message);

// A path as logs and error texts show it: between double quotes, with '&'
// before every '"' and '&' inside.
std::string cf_quote_path(const std::string& path);
