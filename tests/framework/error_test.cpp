// Result codes, the exception mapping and the texts shown for failures.

#include <cerrno>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/asio/error.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"

namespace {

// sys and gen take the same errno numbers but differ in category. nvc takes a plain int, so the
// tables can also hold values without an enumerator, such as 14 and -1.
boost::system::error_code sys(int err) { return {err, boost::system::system_category()}; }
boost::system::error_code gen(int err) { return {err, boost::system::generic_category()}; }
boost::system::error_code nvc(int value) { return {value, nv::cf_proto_error_category()}; }

// expected is an int so that it can be compared directly with the result code that comes back.
struct ec_row_t {
    const char* name;
    boost::system::error_code ec;
    int expected;
};

TEST(ErrorCodes, ErrnoTableAndCategoryRules)
{
    // Static because an error_code stores just a pointer to its source location, which must stay
    // valid as long as the code is in use.
    static const boost::source_location here = BOOST_CURRENT_LOCATION;
    // An errno in the system or the generic category is translated through one table, and those
    // without an entry, such as ENOSPC, give EC_UNEXPECTED_ERROR. Codes of other libraries do the
    // same, and so do the bridged codes, although the first of them also stands for permission
    // denied: this function does not see through the bridge. sn_make_error_from_system_error,
    // tested further down, does.
    const ec_row_t rows[] = {
        {"success", sys(0), nv::EC_OK},
        {"EACCES", sys(EACCES), nv::EC_PERMISSION_DENIED},
        {"EPERM", sys(EPERM), nv::EC_PERMISSION_DENIED},
        {"ENOENT", sys(ENOENT), nv::EC_NO_SUCH_ENTRY},
        {"ENOTDIR", sys(ENOTDIR), nv::EC_NOT_A_DIRECTORY},
        {"EROFS", sys(EROFS), nv::EC_READ_ONLY_FS},
        {"EINVAL", sys(EINVAL), nv::EC_INVALID_ARGUMENT},
        {"EEXIST", sys(EEXIST), nv::EC_FILE_EXISTS},
        {"EADDRINUSE", sys(EADDRINUSE), nv::EC_NAME_ALREADY_IN_USE},
        {"EXDEV", sys(EXDEV), nv::EC_CROSS_DEVICE_LINK},
        {"ENOMEM", sys(ENOMEM), nv::EC_NO_MEMORY},
        {"ENOSPC", sys(ENOSPC), nv::EC_UNEXPECTED_ERROR},
        {"ECANCELED", sys(ECANCELED), nv::EC_UNEXPECTED_ERROR},
        {"generic EACCES", gen(EACCES), nv::EC_PERMISSION_DENIED},
        {"generic EXDEV", gen(EXDEV), nv::EC_CROSS_DEVICE_LINK},
        {"EACCES with a source location", boost::system::error_code(EACCES, boost::system::system_category(), &here),
         nv::EC_PERMISSION_DENIED},
        // The program's own codes keep their value, even where it is also an
        // errno with a mapping of its own (13 is EACCES).
        {"nv.Error 13", nvc(13), nv::EC_UNKNOWN_STATE},
        {"nv.Error 0", nvc(0), nv::EC_OK},
        {"nv.Error 7", nvc(7), nv::EC_BAD_MESSAGE_SIZE},
        {"nv.Error 125", nvc(125), nv::EC_UNEXPECTED_ERROR},
        {"nv.Error 14, no such code", nvc(14), nv::EC_UNEXPECTED_ERROR},
        {"nv.Error -1", nvc(-1), nv::EC_UNEXPECTED_ERROR},
        {"event loop end of file", boost::asio::error::eof, nv::EC_UNEXPECTED_ERROR},
        {"bridged permission denied", sn_boost_ec(std::make_error_code(std::errc::permission_denied)),
         nv::EC_UNEXPECTED_ERROR},
        {"bridged system EACCES", sn_boost_ec(std::error_code(EACCES, std::system_category())),
         nv::EC_UNEXPECTED_ERROR},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cf_ec_error_code(row.ec), row.expected) << row.name;
}

TEST(ErrorCodes, CategoryNamesAndMessages)
{
    const auto& category = nv::cf_proto_error_category();
    // Boost compares categories by address here, so each call has to return the same object;
    // otherwise equal codes would compare unequal.
    EXPECT_EQ(&category, &nv::cf_proto_error_category());
    EXPECT_STREQ(category.name(), "nv.Error");
    EXPECT_EQ(category.message(24), "Permission denied");
    EXPECT_EQ(category.message(0), "Success");
    EXPECT_EQ(category.message(7), "Invalid IPC message size");
    // A value without a text is shown as the category name and the number, negative ones included.
    EXPECT_EQ(category.message(14), "nv.Error 14");
    EXPECT_EQ(category.message(-3), "nv.Error -3");

    // The enumerators convert to error_code implicitly. A code counts as an error when its value
    // is not zero, so EC_OK is false and 125 is true.
    const boost::system::error_code ok = nv::EC_OK;
    const boost::system::error_code unexpected = nv::EC_UNEXPECTED_ERROR;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(unexpected);
    EXPECT_EQ(&unexpected.category(), &category);
    EXPECT_EQ(unexpected.value(), 125);
    EXPECT_EQ(unexpected.message(), "Unexpected error");
    // 125 is also ECANCELED, the event loop's aborted operation: the two
    // must never compare equal.
    EXPECT_NE(unexpected, boost::asio::error::operation_aborted);
    // Same number, different category. If these were equal, code that checks for a cancelled
    // operation would swallow an unexpected error.
    EXPECT_NE(unexpected, boost::system::error_code(ECANCELED, boost::system::system_category()));
    // The default condition stays in the program's own category, so a result code does not turn
    // into the generic errno with the same number.
    EXPECT_EQ(unexpected.default_error_condition().category(), category);

    boost::system::error_code assigned;
    // Assignment from an enumerator has to set the category as well as the value, and so gives the
    // same code as make_error_code.
    assigned = nv::EC_LINK_DISCONNECTED;
    EXPECT_EQ(assigned, nv::make_error_code(nv::EC_LINK_DISCONNECTED));
}

// Returns what thrower() throws, of whatever type, as a pointer that keeps the exception alive
// after the catch block. The result is null when nothing was thrown, and callers check for that.
std::exception_ptr capture(const std::function<void()>& thrower)
{
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// code is the result code expected from the exception and text the message shown for it; both are
// checked through several functions.
struct exception_row_t {
    const char* name;
    std::function<void()> thrower;
    int code;
    std::string text;
};

TEST(ExceptionMapping, CodesAndTexts)
{
    // System errors read prefix, message, then category and value in brackets. In other texts a
    // leading boost:: and the qualifiers after it are cut, so boost::a::b_2::c: x becomes c: x,
    // while a qualifier further inside stays. The one special name is
    // directory_iterator::construct, which becomes opendir when a colon follows directly; without
    // the colon just construct remains.
    const exception_row_t rows[] = {
        {"system error with a prefix", [] { throw boost::system::system_error(sys(EACCES), "open"); },
         nv::EC_PERMISSION_DENIED, "open: Permission denied [system:13]"},
        {"system error of the program's category",
         [] { cf_throw_system_error(nv::EC_BAD_MESSAGE_SIZE, "async_send_message"); }, nv::EC_BAD_MESSAGE_SIZE,
         "async_send_message: Invalid IPC message size [nv.Error:7]"},
        {"system error without a prefix", [] { cf_throw_system_error(nv::EC_INVALID_OPTION_VALUE); },
         nv::EC_INVALID_OPTION_VALUE, "Invalid option value [nv.Error:68]"},
        {"event library code with a source location",
         [] {
             // Static because the exception outlives this lambda and its error code keeps a
             // pointer to the location. The location must not show up in the expected text.
             static const boost::source_location where = BOOST_CURRENT_LOCATION;
             cf_throw_system_error(boost::system::error_code(ECONNRESET, boost::system::system_category(), &where),
                                   "read");
         },
         nv::EC_UNEXPECTED_ERROR, "read: Connection reset by peer [system:104]"},
        {"cf_throw_errno", [] { cf_throw_errno("fcntl", EBADF); }, nv::EC_UNEXPECTED_ERROR,
         "fcntl: Bad file descriptor [system:9]"},
        {"directory iteration of a missing directory",
         [] { boost::filesystem::directory_iterator("/nonexistent-nivra-dir"); }, nv::EC_NO_SUCH_ENTRY,
         "opendir: No such file or directory [system:2]: \"/nonexistent-nivra-dir\""},
        {"file-system error", [] { boost::filesystem::file_size("/nonexistent-nivra-file"); }, nv::EC_NO_SUCH_ENTRY,
         "file_size: No such file or directory [system:2]: \"/nonexistent-nivra-file\""},
        {"proto exception", [] { throw cf_proto_exception_t(nv::EC_FILE_EXISTS, "already there"); }, nv::EC_FILE_EXISTS,
         "already there"},
        {"proto exception with no such code",
         [] { throw cf_proto_exception_t(static_cast<nv::ErrorCode>(14), "fourteen"); }, nv::EC_UNEXPECTED_ERROR,
         "fourteen"},
        {"framework exception with an errno", [] { throw cf_exception_t(sys(EXDEV), "rename"); },
         nv::EC_CROSS_DEVICE_LINK, "rename"},
        {"framework exception with a program code", [] { throw cf_exception_t(nv::EC_LINK_DISCONNECTED, "gone"); },
         nv::EC_LINK_DISCONNECTED, "gone"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, nv::EC_NO_MEMORY, "Not enough memory"},
        {"bad_array_new_length keeps its own text", [] { throw std::bad_array_new_length(); }, nv::EC_NO_MEMORY,
         std::bad_array_new_length().what()},
        {"bad_any_cast", [] { (void)boost::any_cast<int>(boost::any(std::string("x"))); }, nv::EC_UNEXPECTED_ERROR,
         "bad_any_cast: failed conversion using boost::any_cast"},
        {"runtime error", [] { throw std::runtime_error("plain"); }, nv::EC_UNEXPECTED_ERROR, "plain"},
        {"several qualifiers", [] { throw std::runtime_error("boost::a::b_2::c: x"); }, nv::EC_UNEXPECTED_ERROR,
         "c: x"},
        {"construct with a message",
         [] { throw std::runtime_error("boost::filesystem::directory_iterator::construct: Not a directory"); },
         nv::EC_UNEXPECTED_ERROR, "opendir: Not a directory"},
        {"construct without a colon",
         [] { throw std::runtime_error("boost::filesystem::directory_iterator::construct"); }, nv::EC_UNEXPECTED_ERROR,
         "construct"},
        {"construct followed by more letters",
         [] { throw std::runtime_error("boost::filesystem::directory_iterator::constructx: y"); },
         nv::EC_UNEXPECTED_ERROR, "constructx: y"},
        {"construct under another qualifier",
         [] { throw std::runtime_error("boost::filesystem::other::construct: y"); }, nv::EC_UNEXPECTED_ERROR,
         "construct: y"},
        {"the bare qualifier", [] { throw std::runtime_error("boost::"); }, nv::EC_UNEXPECTED_ERROR, ""},
        {"qualifier not at the start", [] { throw std::runtime_error("in boost::asio::read: x"); },
         nv::EC_UNEXPECTED_ERROR, "in boost::asio::read: x"},
        {"not quite the qualifier", [] { throw std::runtime_error("boost:x"); }, nv::EC_UNEXPECTED_ERROR, "boost:x"},
        {"empty text", [] { throw std::logic_error(""); }, nv::EC_UNEXPECTED_ERROR, ""},
    };
    for (const auto& row : rows) {
        // Captured first and thrown again below, because the checks need both the exception
        // pointer and a reference to the exception.
        const auto p = capture(row.thrower);
        // Rethrowing a null pointer is undefined, so the test has to stop here if the row threw
        // nothing.
        ASSERT_TRUE(p) << row.name;
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            // The same exception goes through each path. The direct mapping and the one by way of
            // cf_exception_ec() must agree: EXDEV in a cf_exception_t gives EC_CROSS_DEVICE_LINK
            // both ways.
            EXPECT_EQ(cf_error_code(e), row.code) << row.name;
            EXPECT_EQ(cf_ec_error_code(cf_exception_ec(e)), row.code) << row.name;
            EXPECT_EQ(cf_exception_text(e), row.text) << row.name;
            EXPECT_EQ(cf_exception_ptr_text(p), row.text) << row.name;

            // A fresh record for each row, so neither field can be left over from the row before.
            nv::Error error;
            cf_fill_error(error, e);
            EXPECT_EQ(error.code(), row.code) << row.name;
            EXPECT_EQ(error.what(), row.text) << row.name;
        }
    }
}

TEST(ExceptionMapping, ExceptionEcKeepsTheCarriedCode)
{
    // ENOSPC has no result code of its own and would map to EC_UNEXPECTED_ERROR. cf_exception_ec()
    // still returns the original errno and category, so callers can look at the real cause.
    const boost::system::system_error se(sys(ENOSPC), "write");
    EXPECT_EQ(cf_exception_ec(se), sys(ENOSPC));
    // A code from the event loop's own category must come through unchanged too.
    const cf_exception_t ce(boost::asio::error::eof, "eof");
    EXPECT_EQ(cf_exception_ec(ce), boost::asio::error::eof);
    const cf_proto_exception_t pe(nv::EC_NOT_READY, "not ready");
    EXPECT_EQ(cf_exception_ec(pe), nv::make_error_code(nv::EC_NOT_READY));
    // Exceptions that carry no code get one from the program's category: EC_NO_MEMORY for
    // bad_alloc and EC_UNEXPECTED_ERROR for other standard exceptions.
    EXPECT_EQ(cf_exception_ec(std::bad_alloc()), nv::make_error_code(nv::EC_NO_MEMORY));
    EXPECT_EQ(cf_exception_ec(std::out_of_range("x")), nv::make_error_code(nv::EC_UNEXPECTED_ERROR));
}

// A rewritten text is the caller's own: a later rewrite, on this thread or
// another, must not change it.
TEST(ExceptionMapping, RewrittenTextsAreIndependent)
{
    // Both texts need the opendir rewrite and differ at the end, so a mix-up between them would be
    // visible.
    const std::runtime_error first("boost::filesystem::directory_iterator::construct: first");
    const std::runtime_error second("boost::filesystem::directory_iterator::construct: second");
    const std::string a = cf_exception_text(first);
    std::string b;
    std::thread other([&] { b = cf_exception_text(second); });
    // The join has to come before b is read, since the other thread writes it without a lock. It
    // also puts the rewrite on this thread after the one on the other.
    other.join();
    const std::string c = cf_exception_text(second);
    EXPECT_EQ(a, "opendir: first");
    EXPECT_EQ(b, "opendir: second");
    EXPECT_EQ(c, "opendir: second");
}

// p is handed over as it is, without being thrown first, so it can be null or hold something that
// is not a std::exception.
struct ptr_row_t {
    const char* name;
    std::exception_ptr p;
    std::string text;
};

TEST(ExceptionMapping, ExceptionPointerTexts)
{
    // The type of the thrown object decides, not its value: an ErrorCode of 24 gives its text,
    // while a plain int 24 is just unexpected. A null pointer means no failure and gives Success.
    const ptr_row_t rows[] = {
        {"empty", nullptr, "Success"},
        {"thrown code with a text", std::make_exception_ptr(nv::EC_PERMISSION_DENIED), "ErrorCode: Permission denied"},
        {"thrown code without a value", std::make_exception_ptr(static_cast<nv::ErrorCode>(14)), "ErrorCode: 14"},
        {"thrown int", std::make_exception_ptr(24), "Unexpected exception"},
        {"thrown string", std::make_exception_ptr(std::string("x")), "Unexpected exception"},
        {"standard exception", std::make_exception_ptr(std::runtime_error("boost::x::y: z")), "y: z"},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), "Not enough memory"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cf_exception_ptr_text(row.p), row.text) << row.name;
}

TEST(ErrorRecords, TextsAndBuilders)
{
    nv::Error error;
    error.set_code(nv::EC_PERMISSION_DENIED);
    EXPECT_EQ(cf_error_text(error), "Permission denied");
    // An empty what is still a field that was set, so it is shown as it is and the text of the
    // code does not come back.
    error.set_what("");
    EXPECT_EQ(cf_error_text(error), "");
    error.set_what("own text");
    EXPECT_EQ(cf_error_text(error), "own text");

    // A new record whose what was never set; the text then comes from the code.
    nv::Error plain;
    plain.set_code(nv::EC_BAD_EXECUTABLE);
    EXPECT_EQ(cf_error_text(plain), "Invalid executable file");

    const nv::Error made = sn_make_error(nv::EC_NOT_READY);
    EXPECT_EQ(made.code(), nv::EC_NOT_READY);
    // The built record leaves what unset, so readers fall back to the text of the code. It is
    // still complete, because IsInitialized() looks at required fields.
    EXPECT_FALSE(made.has_what());
    EXPECT_TRUE(made.IsInitialized());
}

// code and what are the two fields expected in the record built from error.
struct system_error_row_t {
    const char* name;
    boost::system::system_error error;
    int code;
    std::string what;
};

TEST(ErrorRecords, FromSystemErrors)
{
    // The what text keeps the category name and value of the original code, so a bridged EACCES
    // ends in [generic:13]. The same bridged code gives EC_UNEXPECTED_ERROR from cf_ec_error_code
    // in the first table of these tests, so the two functions cannot replace each other.
    const system_error_row_t rows[] = {
        // Through the bridge the errno table applies with the standard
        // library's equivalence, which the Boost comparison would miss.
        {"bridged permission denied",
         {sn_boost_ec(std::make_error_code(std::errc::permission_denied)), "spawn"},
         nv::EC_PERMISSION_DENIED,
         "spawn: Permission denied [generic:13]"},
        {"bridged system ENOENT",
         {sn_boost_ec(std::error_code(ENOENT, std::system_category())), "spawn"},
         nv::EC_NO_SUCH_ENTRY,
         "spawn: No such file or directory [system:2]"},
        {"bridged success", {sn_boost_ec(std::error_code()), "spawn"}, nv::EC_OK, "spawn: Success [system:0]"},
        {"bridged ENOSPC",
         {sn_boost_ec(std::make_error_code(std::errc::no_space_on_device)), "spawn"},
         nv::EC_UNEXPECTED_ERROR,
         "spawn: No space left on device [generic:28]"},
        {"operating-system code", {sys(EEXIST), "mkdir"}, nv::EC_FILE_EXISTS, "mkdir: File exists [system:17]"},
        {"program code", {nvc(13), "state"}, nv::EC_UNKNOWN_STATE, "state: Subsystem state is unknown [nv.Error:13]"},
        {"other library's code",
         {boost::asio::error::eof, "read"},
         nv::EC_UNEXPECTED_ERROR,
         "read: End of file [asio.misc:2]"},
    };
    // Code and text are checked apart, because a bridged code can keep the right text and still
    // miss the errno table.
    for (const auto& row : rows) {
        const nv::Error error = sn_make_error_from_system_error(row.error);
        EXPECT_EQ(error.code(), row.code) << row.name;
        EXPECT_EQ(error.what(), row.what) << row.name;
    }
}

TEST(ErrorRecords, BoostBridge)
{
    // The bridge carries over value, category name and message from the standard library's code,
    // so the texts look the same on either side.
    const auto denied = sn_boost_ec(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(denied.value(), EACCES);
    EXPECT_STREQ(denied.category().name(), "generic");
    EXPECT_EQ(denied.message(), std::generic_category().message(EACCES));
    EXPECT_TRUE(denied);
    // Its conditions are its own: never equivalent to a generic errno.
    EXPECT_NE(denied, boost::system::errc::permission_denied);
    // The default condition stays within the bridge, which is why the comparison above finds no
    // match with Boost's errno.
    EXPECT_EQ(denied.default_error_condition().category(), denied.category());

    // A zero value counts as success in the bridge, whichever category it came with.
    const auto ok = sn_boost_ec(std::error_code(0, std::system_category()));
    EXPECT_FALSE(ok);
    EXPECT_STREQ(ok.category().name(), "system");

    // One bridge per standard category for the whole process.
    EXPECT_EQ(sn_boost_ec(std::error_code(EPERM, std::generic_category())).category(), denied.category());
    // The system and generic categories get separate bridges, so equal numbers from the two do not
    // compare equal.
    EXPECT_NE(ok.category(), denied.category());

    try {
        // The future category is neither system nor generic and has no bridge, so the call must
        // throw rather than return a code with the wrong meaning.
        sn_boost_ec(std::make_error_code(std::future_errc::no_state));
        // Without this line the test would pass when nothing is thrown, as the check in the catch
        // block would not run.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "sn_boost_ec: Unsupported error category");
    }
}

} // namespace
