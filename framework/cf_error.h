#pragma once
// Result codes and exceptions: the bridge between nv::ErrorCode, the codes of
// Boost.System and the exceptions that carry failures inside a process.

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"

namespace nv {

// The category "nv.Error": its values are nv::ErrorCode values.
class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};

const cf_proto_error_impl_t& cf_proto_error_category();

boost::system::error_code make_error_code(ErrorCode code);

} // namespace nv

namespace boost::system {
template <> struct is_error_code_enum<nv::ErrorCode> : std::true_type {};
} // namespace boost::system

// A failure reported with a result code and a text of the thrower's choosing.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(nv::ErrorCode error_code, const std::string& text) : std::runtime_error(text), code(error_code)
    {}
    nv::ErrorCode code;
};

// A failure carrying any Boost error code.
class cf_exception_t : public std::runtime_error {
public:
    cf_exception_t(const boost::system::error_code& error_code, const std::string& text)
        : std::runtime_error(text), code(error_code)
    {}
    boost::system::error_code code;
};

nv::ErrorCode cf_ec_error_code(const boost::system::error_code& ec);
boost::system::error_code cf_exception_ec(const std::exception& e);
nv::ErrorCode cf_error_code(const std::exception& e);

// The text shown for an exception, without the library's "boost::...::"
// qualifiers. Returned by value so that no caller holds a pointer into
// storage that a later call overwrites.
std::string cf_exception_text(const std::exception& e);
std::string cf_exception_ptr_text(const std::exception_ptr& p);

std::string cf_error_text(const nv::Error& error);
void cf_fill_error(nv::Error& error, const std::exception& e);
nv::Error sn_make_error(nv::ErrorCode code);
nv::Error sn_make_error_from_system_error(const boost::system::system_error& e);

// A standard error code of the generic or system category as a Boost code.
boost::system::error_code sn_boost_ec(const std::error_code& ec);

// Throw boost::system::system_error with a code that carries no source
// location, so that its text is the prefix, ": ", the message and the
// bracketed category and value, and nothing else.
[[noreturn]] void cf_throw_system_error(const boost::system::error_code& ec, const std::string& prefix = {});
[[noreturn]] void cf_throw_errno(const std::string& prefix, int err);
// Throws boost::filesystem::filesystem_error: `what`, the path and `err`.
[[noreturn]] void cf_throw_path_errno(const char* what, const std::string& path, int err);
