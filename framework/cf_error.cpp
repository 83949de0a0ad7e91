/*
 * Translates between exceptions, Boost and standard error codes, errno values and nv::ErrorCode,
 * and chooses the text that goes with them. An exception is first reduced to a Boost code, which
 * is then matched against the nv category or the errno table. Standard library codes enter through
 * sn_boost_ec, which wraps their category in a bridge; sn_make_error_from_system_error unwraps it
 * again to find the nv code. The throwing helpers at the end work the other way, from a code or
 * errno value to an exception.
 */
#include "cf_error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <typeinfo>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "cf_proto_utils.h"

namespace nv {

const char* cf_proto_error_impl_t::name() const noexcept { return "nv.Error"; }

std::string cf_proto_error_impl_t::message(int ev) const
{
    // The lookup gives null for a number the enum does not define; the number itself then goes
    // into the text.
    const auto* value = ErrorCode_descriptor()->FindValueByNumber(ev);
    if (value)
        return cf_enum_text(*value);
    return "nv.Error " + std::to_string(ev);
}

const cf_proto_error_impl_t& cf_proto_error_category()
{
    // Never destroyed: codes of this category may outlive static destruction.
    static const auto* instance = new cf_proto_error_impl_t;
    // Boost tells such categories apart by address, so every code has to refer to this one
    // instance.
    return *instance;
}

boost::system::error_code make_error_code(ErrorCode code)
{
    return {static_cast<int>(code), cf_proto_error_category()};
}

} // namespace nv

namespace {

// Forwards name and message to a standard category. Its default condition is
// of this category itself, so a bridged code never compares equal to a
// generic errno condition under Boost's rules.
class bridge_category_t : public boost::system::error_category {
public:
    // Keeps only a pointer, so the wrapped category must outlive the bridge; the standard ones do.
    explicit bridge_category_t(const std::error_category& wrapped) : wrapped_(&wrapped) {}
    const char* name() const noexcept override { return wrapped_->name(); }
    std::string message(int ev) const override { return wrapped_->message(ev); }
    const std::error_category& wrapped() const { return *wrapped_; }

private:
    const std::error_category* wrapped_;
};

struct bridges_t {
    bridge_category_t generic{std::generic_category()};
    bridge_category_t system{std::system_category()};
};

const bridges_t& bridges()
{
    // Codes made by sn_boost_ec point at these bridges, so they are never freed, and one shared
    // pair lets codes of equal origin compare equal.
    static const auto* instance = new bridges_t;
    return *instance;
}

// Pairs an errno value, read as a generic condition, with the code reported for it. Several values
// may share a code, as EACCES and EPERM do.
struct errno_row_t {
    int err;
    nv::ErrorCode code;
};

// Order matters: the first matching condition wins.
constexpr errno_row_t errno_table[] = {
    {0, nv::EC_OK},
    {EACCES, nv::EC_PERMISSION_DENIED},
    {EPERM, nv::EC_PERMISSION_DENIED},
    {ENOENT, nv::EC_NO_SUCH_ENTRY},
    {ENOTDIR, nv::EC_NOT_A_DIRECTORY},
    {EROFS, nv::EC_READ_ONLY_FS},
    {EINVAL, nv::EC_INVALID_ARGUMENT},
    {EEXIST, nv::EC_FILE_EXISTS},
    {EADDRINUSE, nv::EC_NAME_ALREADY_IN_USE},
    {EXDEV, nv::EC_CROSS_DEVICE_LINK},
    {ENOMEM, nv::EC_NO_MEMORY},
};

bool is_word_char(char c)
{
    // Plain ASCII ranges keep the result independent of the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the longest "boost::" ("word::")* at the start of text, or 0.
size_t boost_prefix_length(const char* text)
{
    static const char boost[] = "boost::";
    if (std::strncmp(text, boost, sizeof boost - 1) != 0)
        return 0;
    // For "boost::filesystem::status: No such file" the end moves from 7 to 19 and stays there,
    // because "status" is followed by a single colon.
    size_t end = sizeof boost - 1;
    for (;;) {
        size_t word = end;
        while (is_word_char(text[word]))
            ++word;
        // Reading text[word + 1] stays inside the string, since it happens only when text[word] is
        // a colon and not the terminator.
        if (word == end || text[word] != ':' || text[word + 1] != ':')
            return end;
        end = word + 2;
    }
}

} // namespace

nv::ErrorCode cf_ec_error_code(const boost::system::error_code& ec)
{
    // A number of this category that is outside the enum is not cast; it goes on to the table.
    if (ec.category() == nv::cf_proto_error_category() && nv::ErrorCode_IsValid(ec.value()))
        return static_cast<nv::ErrorCode>(ec.value());
    for (const auto& row : errno_table) {
        // Comparing with a condition, not a code, lets system category codes match too: a system
        // code of ENOENT gives EC_NO_SUCH_ENTRY. A bridged code matches no row.
        if (ec == boost::system::error_condition(row.err, boost::system::generic_category()))
            return row.code;
    }
    return nv::EC_UNEXPECTED_ERROR;
}

boost::system::error_code cf_exception_ec(const std::exception& e)
{
    // The casts accept derived types, so a boost::filesystem::filesystem_error is handled here and
    // keeps its code.
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
        return se->code();
    if (const auto* pe = dynamic_cast<const cf_proto_exception_t*>(&e))
        return nv::make_error_code(pe->code);
    if (const auto* ce = dynamic_cast<const cf_exception_t*>(&e))
        return ce->code;
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return nv::make_error_code(nv::EC_NO_MEMORY);
    return nv::make_error_code(nv::EC_UNEXPECTED_ERROR);
}

nv::ErrorCode cf_error_code(const std::exception& e) { return cf_ec_error_code(cf_exception_ec(e)); }

std::string cf_exception_text(const std::exception& e)
{
    const char* text = e.what();
    // Drops the leading Boost qualification, so "boost::filesystem::status: ..." becomes "status:
    // ...".
    if (const size_t prefix = boost_prefix_length(text)) {
        static const char dir_iterator[] = "boost::filesystem::directory_iterator::";
        static const char construct[] = "construct:";
        const char* rest = text + prefix;
        // Names the system call instead of the Boost internal:
        // "boost::filesystem::directory_iterator::construct: Permission denied" becomes "opendir:
        // Permission denied". Equal lengths ensure that the stripped prefix is exactly this one.
        if (prefix == sizeof dir_iterator - 1 && std::strncmp(text, dir_iterator, prefix) == 0 &&
            std::strncmp(rest, construct, sizeof construct - 1) == 0)
            return std::string("opendir:") + (rest + sizeof construct - 1);
        return rest;
    }
    // Compares the exact type, so a class derived from bad_alloc keeps its own text.
    if (typeid(e) == typeid(std::bad_alloc))
        return "Not enough memory";
    return text;
}

std::string cf_exception_ptr_text(const std::exception_ptr& p)
{
    // A null pointer stands for success.
    if (!p)
        return cf_enum_to_string<nv::ErrorCode>(nv::EC_OK);
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return cf_exception_text(e);
    } catch (nv::ErrorCode code) {
        // Handles a bare enum value thrown without an exception class around it.
        return "ErrorCode: " + cf_enum_to_string<nv::ErrorCode>(code);
    } catch (...) {
        return "Unexpected exception";
    }
}

std::string cf_error_text(const nv::Error& error)
{
    // Tests presence, not content: a text that was set but is empty is returned as it is.
    if (error.has_what())
        return error.what();
    return cf_enum_to_string<nv::ErrorCode>(error.code());
}

void cf_fill_error(nv::Error& error, const std::exception& e)
{
    error.set_code(cf_error_code(e));
    error.set_what(cf_exception_text(e));
}

nv::Error sn_make_error(nv::ErrorCode code)
{
    // The text stays unset, so cf_error_text falls back to the name of the code.
    nv::Error error;
    error.set_code(code);
    return error;
}

nv::Error sn_make_error_from_system_error(const boost::system::system_error& e)
{
    nv::Error error;
    const auto& category = e.code().category();
    // Only codes from sn_boost_ec carry a bridge; others take the ordinary route.
    const auto* bridge = dynamic_cast<const bridge_category_t*>(&category);
    if (!bridge) {
        cf_fill_error(error, e);
        return error;
    }
    // Back in its standard category, the code compares by the standard rules. A bridged system
    // code of EEXIST thus gives EC_FILE_EXISTS, where cf_error_code would give
    // EC_UNEXPECTED_ERROR.
    const std::error_code standard(e.code().value(), bridge->wrapped());
    nv::ErrorCode code = nv::EC_UNEXPECTED_ERROR;
    for (const auto& row : errno_table) {
        if (standard == std::error_condition(row.err, std::generic_category())) {
            code = row.code;
            break;
        }
    }
    error.set_code(code);
    error.set_what(cf_exception_text(e));
    return error;
}

boost::system::error_code sn_boost_ec(const std::error_code& ec)
{
    const auto& b = bridges();
    // Just these two categories have a bridge; a code of another one, such as
    // std::future_category, throws.
    if (ec.category() == std::generic_category())
        return {ec.value(), b.generic};
    if (ec.category() == std::system_category())
        return {ec.value(), b.system};
    throw std::invalid_argument("sn_boost_ec: Unsupported error category");
}

void cf_throw_system_error(const boost::system::error_code& ec, const std::string& prefix)
{
    // Rebuild the code from value and category: a code handed over by the
    // event library may carry a source location that would show in the text.
    const boost::system::error_code plain(ec.value(), ec.category());
    // With a prefix the text reads "prefix: message"; without one it is the message alone.
    if (prefix.empty())
        throw boost::system::system_error(plain);
    throw boost::system::system_error(plain, prefix);
}

void cf_throw_errno(const std::string& prefix, int err)
{
    // The system category lets cf_ec_error_code find the errno value in its table later.
    cf_throw_system_error(boost::system::error_code(err, boost::system::system_category()), prefix);
}

void cf_throw_path_errno(const char* what, const std::string& path, int err)
{
    // This type adds the path to its text and is still a system_error, so cf_exception_ec recovers
    // the code.
    throw boost::filesystem::filesystem_error(what, path,
                                              boost::system::error_code(err, boost::system::system_category()));
}
