// The enumerations of the shared records: every value's number, name and
// display text, the declared order, and the valid set. Logs show the display
// text of a value, or its name where it has none, so both are output.
#include "wire_rows.h"

#include <action.pb.h>
#include <annotation.pb.h>
#include <application.pb.h>
#include <config_mode.pb.h>
#include <error.pb.h>
#include <log.pb.h>
#include <scan_report.pb.h>
#include <threat.pb.h>
#include <update.pb.h>
#include <weaved_channel.pb.h>

namespace {

using namespace nv_test;

// Each row carries the enumeration's descriptor, its generated validity function and its values as
// number, name and display text, with nullptr where a value has no text. Entries stand in declared
// order, not numeric order, so ThreatOp runs 1, 3, 4, 2, 5, 6, 7. Numbers left out are part of the
// contract too. ErrorCode goes from 13 to 20, and a proto2 reader keeps an arriving 14 as an
// unknown field instead of storing it. A value added to a schema, even one that fills a gap,
// therefore needs an entry here at its declared place.
TEST(SharedEnums, ValuesNamesDisplayTextsAndValidSets)
{
    // The valid set is exactly the declared numbers: gaps, both ends and the
    // extremes of int are probed.
    ExpectEnumRows({
        {// LexHint: no value has a display text
         nv::LexHint_descriptor(),
         nv::LexHint_IsValid,
         {
             {0, "HINT_NONE", nullptr},
             {1, "HINT_MAP", nullptr},
             {2, "HINT_MAPS", nullptr},
             {3, "HINT_MAP_TAG", nullptr},
             {4, "HINT_NODIFF", nullptr},
             {5, "HINT_CX_ONLY", nullptr},
             {6, "HINT_SECRET", nullptr},
             {10, "HINT_ABSPATH", nullptr},
             {11, "HINT_ABSPATHNONEMPTY", nullptr},
             {12, "HINT_TIME", nullptr},
             {13, "HINT_SIZE", nullptr},
             {14, "HINT_ONOFF", nullptr},
             {15, "HINT_DEPRECATED", nullptr},
             {16, "HINT_OPTTIME", nullptr},
         }},
        {// ErrorCode
         nv::ErrorCode_descriptor(),
         nv::ErrorCode_IsValid,
         {
             {0, "EC_OK", "Success"},
             {1, "EC_MONITOR_IPC_ERROR", "Error on monitor channel"},
             {2, "EC_ALREADY_IN_PROGRESS", "Operation is already in progress"},
             {3, "EC_IN_PENDING_STATE", "Operation is in pending state"},
             {4, "EC_INTERRUPTED_BY_USER", "Interrupted by user"},
             {5, "EC_CANCELED", "Operation canceled"},
             {6, "EC_LINK_DISCONNECTED", "Link disconnected"},
             {7, "EC_BAD_MESSAGE_SIZE", "Invalid IPC message size"},
             {8, "EC_BAD_MESSAGE_FORMAT", "Invalid IPC message format"},
             {9, "EC_NOT_READY", "Not ready"},
             {10, "EC_NOT_INSTALLED", "Component is not installed"},
             {11, "EC_UNEXPECTED_MESSAGE", "Unexpected IPC message"},
             {12, "EC_PROTOCOL_VIOLATION", "Protocol violation"},
             {13, "EC_UNKNOWN_STATE", "Subsystem state is unknown"},
             {20, "EC_NOT_ABSOLUTE_PATH", "Path must be absolute"},
             {21, "EC_NO_MEMORY", "Not enough memory"},
             {22, "EC_IO_ERROR", "IO error"},
             {23, "EC_NO_SUCH_ENTRY", "No such file or directory"},
             {24, "EC_PERMISSION_DENIED", "Permission denied"},
             {25, "EC_NOT_A_DIRECTORY", "Not a directory"},
             {26, "EC_DATA_CORRUPTED", "Data file corrupted"},
             {27, "EC_FILE_EXISTS", "File already exists"},
             {28, "EC_READ_ONLY_FS", "Read-only file system"},
             {29, "EC_NETWORK_ERROR", "Network error"},
             {30, "EC_NOT_A_DRIVE", "Not a drive"},
             {31, "EC_UNEXPECTED_EOF", "Unexpected EOF"},
             {32, "EC_FILE_WAS_CHANGED", "File was changed"},
             {33, "EC_NOT_A_REGULAR_FILE", "Not a regular file"},
             {34, "EC_NAME_ALREADY_IN_USE", "Name already in use"},
             {35, "EC_HOST_OFFLINE", "Host is offline"},
             {36, "EC_LIMIT_REACHED", "Resource limit reached"},
             {37, "EC_CROSS_DEVICE_LINK", "Mounting points are different"},
             {38, "EC_UNPACKING_ERROR", "Unpacking error"},
             {40, "EC_BASE_CORRUPTED", "Virus base corrupted"},
             {41, "EC_OLD_BASE_VERSION", "Non-supported virus database version"},
             {42, "EC_EMPTY_BASE", "Empty virus database"},
             {43, "EC_CAN_NOT_BE_CURED", "Object cannot be cured"},
             {44, "EC_INVALID_BASE_SET", "Non-supported virus database combination"},
             {45, "EC_SCAN_LIMIT_REACHED", "Scan limit reached"},
             {47, "EC_AUTH_FAILED", "Authentication failed"},
             {48, "EC_NOT_AUTHORIZED", "Authorization failed"},
             {49, "EC_INVALID_TOKEN", "Access token is invalid"},
             {50, "EC_DB_COMMON_ERROR", "DBMS general error"},
             {51, "EC_DB_OPEN_ERROR", "Cannot open database"},
             {52, "EC_DB_CONN_CLOSED", "Connection closed by DBMS"},
             {60, "EC_INVALID_ARGUMENT", "Invalid argument"},
             {61, "EC_INVALID_OPERATION", "Invalid operation"},
             {62, "EC_ROOT_ONLY", "Superuser privileges required"},
             {63, "EC_STANDALONE_MODE_ONLY", "Not allowed in central protection mode"},
             {64, "EC_NON_SUPPORTED_OS", "Non-supported OS"},
             {65, "EC_NOT_IMPLEMENTED", "Feature not implemented"},
             {66, "EC_UNKNOWN_OPTION", "Unknown option"},
             {67, "EC_UNKNOWN_SECTION", "Unknown section"},
             {68, "EC_INVALID_OPTION_VALUE", "Invalid option value"},
             {69, "EC_INVALID_STATE", "Invalid state"},
             {70, "EC_NOT_LIST_OPTION", "Only one value allowed"},
             {71, "EC_INVALID_TAG", "Tag value is invalid"},
             {80, "EC_RECORD_NOT_FOUND", "Record not found"},
             {81, "EC_RECORD_BUSY", "Record is in process now"},
             {82, "EC_QUARANTINED_FILE", "File has already been quarantined"},
             {83, "EC_NO_ZONE_IN_CLOUD", "Update zone is not provided by cloud"},
             {84, "EC_NO_ZONE_ON_DISK", "Update zone is not provided on disk"},
             {85, "EC_NO_GADGETD_LIB", "Preload library is not available"},
             {88, "EC_APP_SUSPENDED", "Process suspended by the administrator"},
             {89, "EC_BACKUP_FAILED", "Cannot backup before update"},
             {90, "EC_BAD_NVL_FILE", "Invalid NVL file"},
             {91, "EC_BAD_LST_FILE", "Invalid LST file"},
             {92, "EC_BAD_LZMA_FILE", "Invalid compressed file"},
             {93, "EC_PROXY_AUTH_ERROR", "Proxy authentication error"},
             {94, "EC_NO_UPDATE_SERVERS", "No update servers available"},
             {97, "EC_NETWORK_TIMEDOUT", "Network operation timed out"},
             {98, "EC_BAD_CHECKSUM", "Invalid checksum"},
             {102, "EC_BAD_CONFIG", "Invalid configuration"},
             {104, "EC_BAD_EXECUTABLE", "Invalid executable file"},
             {105, "EC_NO_CORE_ENGINE", "Core engine is not available"},
             {106, "EC_NO_VIRUS_BASES", "No virus databases"},
             {107, "EC_APP_TERMINATED", "Process terminated by signal"},
             {108, "EC_APP_CRASHED", "Unexpected process termination"},
             {109, "EC_INCOMPATIBLE", "Incompatible software detected"},
             {110, "EC_BAD_VADERETRO_LIB", "Invalid vaderetro library"},
             {111, "EC_NO_LINUX_VXR", "VXR is not available"},
             {112, "EC_NO_NVS_BASES", "No web resource databases"},
             {113, "EC_NO_KERNEL_MODULE", "Kernel module is not available"},
             {114, "EC_NO_WEAVED", "WeaveD is not available"},
             {115, "EC_NO_SEEKD", "SeekD is not available"},
             {116, "EC_NO_LINK_PROBER", "LinkProber is not available"},
             {117, "EC_NO_SLUICED", "SluiceD is not available"},
             {118, "EC_NO_POSTD", "PostD is not available"},
             {119, "EC_NO_SIFTER", "Sifter is not available"},
             {120, "EC_NO_PROBER", "Prober is not available"},
             {121, "EC_NO_CXAGENT", "CXAgent is not available"},
             {122, "EC_NO_BARRIER", "Barrier is not available"},
             {123, "EC_NO_NET_PROBER", "NetProber is not available"},
             {124, "EC_NO_VAPORD", "VaporD is not available"},
             {125, "EC_UNEXPECTED_ERROR", "Unexpected error"},
         }},
        {// Application: APP_GENERIC alone is shown by its name
         nv::Application_descriptor(),
         nv::Application_IsValid,
         {
             {1, "APP_HUBD", "HubD"},
             {2, "APP_SIFTER", "Sifter"},
             {3, "APP_PROBER", "Prober"},
             {4, "APP_REFRESHER", "Update"},
             {5, "APP_CXAGENT", "CXAgent"},
             {6, "APP_NET_PROBER", "NetProber"},
             {7, "APP_WEBD", "WebD"},
             {8, "APP_TRAPD", "TrapD"},
             {9, "APP_TALLYD", "TallyD"},
             {10, "APP_HERALDD", "HeraldD"},
             {20, "APP_SHELLD", "ShellD"},
             {21, "APP_RELAYD", "RelayD"},
             {40, "APP_SMB_GLINT", "SMBGlint"},
             {41, "APP_SLUICED", "SluiceD"},
             {42, "APP_POSTD", "PostD"},
             {43, "APP_SEEKD", "SeekD"},
             {44, "APP_JUNK_SIEVE", "JunkSieve"},
             {45, "APP_LINK_PROBER", "LinkProber"},
             {46, "APP_POST_VAULT", "PostVault"},
             {50, "APP_VAPORD", "VaporD"},
             {52, "APP_WEAVED", "WeaveD"},
             {60, "APP_GROUPWARE", "Groupware"},
             {99, "APP_GENERIC", nullptr},
             {100, "APP_MAC_FACE", "MacFace"},
             {102, "APP_MAC_GLINT", "MacGlint"},
             {103, "APP_MAC_BARRIER", "MacBarrier"},
             {104, "APP_MAC_LENS_GUARD", "LensGuard"},
             {200, "APP_LINUX_FACE", "LinuxFace"},
             {201, "APP_LINUX_GLINT", "LinuxGlint"},
             {202, "APP_LINUX_VXR", "VXR"},
             {203, "APP_LINUX_BARRIER", "LinuxBarrier"},
             {205, "APP_LINUX_GADGETD", "LinuxGadgetD"},
             {206, "APP_LINUX_SESSION", "Session"},
             {300, "APP_CONSOLE_TOOL", "Cli"},
             {400, "APP_CXSCAN", "CxScan"},
             {500, "APP_PAM_GATEKEEPER", "PamGatekeeper"},
         }},
        {// Log.LogType
         nv::Log_LogType_descriptor(),
         nv::Log_LogType_IsValid,
         {
             {1, "SYSLOG", "Syslog"},
             {2, "FILE", "File"},
             {3, "STDERR", "Stderr"},
             {4, "AUTO", "Auto"},
         }},
        {// Log.LogFacility
         nv::Log_LogFacility_descriptor(),
         nv::Log_LogFacility_IsValid,
         {
             {1, "DAEMON", "Daemon"},
             {2, "USER", "User"},
             {3, "MAIL", "Mail"},
             {10, "LOCAL0", "Local0"},
             {11, "LOCAL1", "Local1"},
             {12, "LOCAL2", "Local2"},
             {13, "LOCAL3", "Local3"},
             {14, "LOCAL4", "Local4"},
             {15, "LOCAL5", "Local5"},
             {16, "LOCAL6", "Local6"},
             {17, "LOCAL7", "Local7"},
         }},
        {// LogLevel
         nv::LogLevel_descriptor(),
         nv::LogLevel_IsValid,
         {
             {1, "LOG_LEVEL_DEBUG", "Debug"},
             {2, "LOG_LEVEL_INFO", "Info"},
             {3, "LOG_LEVEL_NOTICE", "Notice"},
             {4, "LOG_LEVEL_WARNING", "Warning"},
             {5, "LOG_LEVEL_ERROR", "Error"},
         }},
        {// ArchiveType
         nv::ArchiveType_descriptor(),
         nv::ArchiveType_IsValid,
         {
             {1, "SF_ARCHIVE", "Archive"},
             {2, "SF_MAIL", "Mail"},
             {3, "SF_CONTAINER", "Container"},
         }},
        {// VirusType
         nv::VirusType_descriptor(),
         nv::VirusType_IsValid,
         {
             {1, "SF_KNOWN_VIRUS", "Known virus"},
             {2, "SF_VIRUS_MODIFICATION", "Virus modification"},
             {3, "SF_UNKNOWN_VIRUS", "Unknown virus"},
             {4, "SF_ADWARE", "Adware"},
             {5, "SF_DIALER", "Dialer"},
             {6, "SF_JOKE", "Joke program"},
             {7, "SF_RISKWARE", "Riskware"},
             {8, "SF_HACKTOOL", "Hacktool"},
         }},
        {// ScanError
         nv::ScanError_descriptor(),
         nv::ScanError_IsValid,
         {
             {1, "SF_PATH_NOT_ABSOLUTE", "Path is not absolute"},
             {2, "SF_FILE_NOT_FOUND", "File not found"},
             {3, "SF_FILE_NOT_REGULAR", "Not a regular file"},
             {4, "SF_FILE_NOT_BLOCK_DEVICE", "Not a block device"},
             {5, "SF_NAME_TOO_LONG", "Path or filename is too long"},
             {6, "SF_NO_ACCESS", "Permission denied"},
             {7, "SF_READ_ERROR", "Read error"},
             {8, "SF_WRITE_ERROR", "Write error"},
             {9, "SF_FILE_TOO_LARGE", "File size too big"},
             {10, "SF_FILE_BUSY", "File is busy"},
             {20, "SF_UNPACKING_ERROR", "Unpacking error"},
             {21, "SF_PASSWORD_PROTECTED", "Password protected"},
             {22, "SF_ARCH_CRC_ERROR", "Archive CRC error"},
             {23, "SF_ARCH_INVALID_HEADER", "Invalid archive header"},
             {24, "SF_ARCH_NO_MEMORY", "Not enough memory to process archive"},
             {25, "SF_ARCH_INCOMPLETE", "Incomplete archive"},
             {26, "SF_CAN_NOT_BE_CURED", "Cannot be cured"},
             {30, "SF_PACKER_LEVEL_LIMIT", "Packer nesting level limit reached"},
             {31, "SF_ARCHIVE_LEVEL_LIMIT", "Archive nesting level limit reached"},
             {32, "SF_MAIL_LEVEL_LIMIT", "Mail nesting level limit reached"},
             {33, "SF_CONTAINER_LEVEL_LIMIT", "Container nesting level limit reached"},
             {34, "SF_COMPRESSION_LIMIT", "Compression ratio limit reached"},
             {35, "SF_REPORT_SIZE_LIMIT", "Report size limit reached"},
             {36, "SF_ARCHIVE_SIZE_LIMIT", "Archive size limit reached"},
             {37, "SF_OBJECT_SIZE_LIMIT", "Object size limit reached"},
             {40, "SF_SCAN_TIMEOUT", "Scan timeout expired"},
             {41, "SF_ENGINE_CRASH", "Engine crash detected"},
             {42, "SF_ENGINE_HANGUP", "Engine hang-up detected"},
             {43, "SF_ENGINE_NOT_READY", "Engine not available"},
             {44, "SF_ENGINE_ERROR", "Engine internal error"},
             {46, "SF_MULTISCAN_TOO_LATE", "Cannot join multiscan"},
             {47, "SF_CURING_LIMIT_REACHED", "Curing limit reached"},
             {48, "SF_REPORT_RECURSION_LIMIT", "Report recursion limit reached"},
             {50, "SF_NON_SUPPORTED_DISK", "Non-supported disk"},
             {100, "SF_UNEXPECTED_ERROR", "Unexpected error"},
         }},
        {// FileAction
         nv::FileAction_descriptor(),
         nv::FileAction_IsValid,
         {
             {1, "FILE_ACTION_CURE", "Cure"},
             {2, "FILE_ACTION_QUARANTINE", "Quarantine"},
             {3, "FILE_ACTION_DELETE", "Delete"},
             {4, "FILE_ACTION_REPORT", "Report"},
             {5, "FILE_ACTION_IGNORE", "Ignore"},
         }},
        {// ThreatOp: declared out of numeric order
         nv::ThreatOp_descriptor(),
         nv::ThreatOp_IsValid,
         {
             {1, "THREAT_OP_CURE", "Cure"},
             {3, "THREAT_OP_CURE_OR_QUARANTINE", "Cure or quarantine"},
             {4, "THREAT_OP_CURE_OR_DELETE", "Cure or delete"},
             {2, "THREAT_OP_QUARANTINE", "Quarantine"},
             {5, "THREAT_OP_DELETE", "Delete"},
             {6, "THREAT_OP_REPORT", "Report"},
             {7, "THREAT_OP_IGNORE", "Ignore"},
         }},
        {// QEntryAction
         nv::QEntryAction_descriptor(),
         nv::QEntryAction_IsValid,
         {
             {1, "QENTRY_ACTION_DELETE", "Delete"},
             {2, "QENTRY_ACTION_RESTORE", "Restore"},
             {3, "QENTRY_ACTION_RESCAN", "Rescan"},
             {4, "QENTRY_ACTION_CURE", "Cure"},
         }},
        {// FileEvent.ThreatEvent: no display texts
         nv::FileEvent_ThreatEvent_descriptor(),
         nv::FileEvent_ThreatEvent_IsValid,
         {
             {1, "DETECT", nullptr},
             {2, "CURE", nullptr},
             {3, "QUARANTINE", nullptr},
             {4, "DELETE", nullptr},
             {5, "IGNORE", nullptr},
             {6, "WAS_RECAPTURED", nullptr},
         }},
        {// ConfigMode
         nv::ConfigMode_descriptor(),
         nv::ConfigMode_IsValid,
         {
             {0, "CONFIG_MODE_SPECIFIED", "Specified configuration"},
             {1, "CONFIG_MODE_FALLBACK", "Fallback configuration"},
         }},
        {// UpdateProgress.Stage: no display texts
         nv::UpdateProgress_Stage_descriptor(),
         nv::UpdateProgress_Stage_IsValid,
         {
             {1, "PREPARING", nullptr},
             {2, "CHECKING", nullptr},
             {3, "DOWNLOADING", nullptr},
             {4, "INSTALLING", nullptr},
         }},
    });
}

// Number and position are two different things for a protobuf enumeration, and ThreatOp is where
// they part. The test pins the positions by name, then checks one number against its position, so
// sorting the schema by number fails here even though the encoded bytes of a record would stay the
// same.
TEST(SharedEnums, ThreatOpListsItsValuesInDeclaredOrder)
{
    // The descriptor belongs to the generated pool and lives as long as the program, so the raw
    // pointer needs no owner. Its value(i) counts in declared order from 0 and knows nothing of
    // the numbers.
    const auto* e = nv::ThreatOp_descriptor();
    // These names follow the schema text. Their numbers are 1, 3, 4, 2, 5, 6 and 7, which puts the
    // two combined cure operations directly behind the plain cure. Reordering this list by number
    // would make positions 1 to 3 disagree with the descriptor.
    const std::vector<std::string> listed = {"THREAT_OP_CURE",           "THREAT_OP_CURE_OR_QUARANTINE",
                                             "THREAT_OP_CURE_OR_DELETE", "THREAT_OP_QUARANTINE",
                                             "THREAT_OP_DELETE",         "THREAT_OP_REPORT",
                                             "THREAT_OP_IGNORE"};
    // This has to stop the test on a mismatch, because the loop below runs to the descriptor's
    // count while indexing the list. An eighth value in the schema would otherwise read past the
    // end of the vector. The cast brings the unsigned size to the int that value_count returns.
    ASSERT_EQ(e->value_count(), static_cast<int>(listed.size()));
    // Walks positions, not numbers. At i = 1 the descriptor yields THREAT_OP_CURE_OR_QUARANTINE,
    // whose number is 3, and at i = 3 it yields THREAT_OP_QUARANTINE, whose number is 2.
    for (int i = 0; i < e->value_count(); ++i)
        EXPECT_EQ(e->value(i)->name(), listed[static_cast<size_t>(i)]);
    // Goes the other way, from number to position. Number 2 stands behind 1, 3 and 4 in the
    // declaration, so its zero-based index is 3, where an enumeration sorted by number would give
    // 1.
    EXPECT_EQ(e->FindValueByNumber(2)->index(), 3);
    // Unset fields read the first declared value, which is also the lowest.
    EXPECT_EQ(e->value(0)->number(), 1);
}

// The two channels carry their identifiers in the same lex option that holds display texts
// elsewhere. The test does not spell the identifiers out. It checks their shape, which is one '@'
// with something on both sides and no space, and that the two differ. Changing an address within
// that shape passes, while dropping it, doubling the '@' or giving both channels one address
// fails.
TEST(SharedEnums, WeaveDChannelsAreNamedByDistinctMailAddresses)
{
    // The display text is left as nullptr here because the loop compares just the name and the
    // number from these entries. The option's own text is examined by shape further down. The same
    // list later supplies the numbers of the valid set, so both checks work from one source.
    const std::vector<EnumValue> names = {{1, "CHANNEL_AUTH", nullptr}, {2, "CHANNEL_FILE", nullptr}};
    const auto* e = nv::WeaveDChannel_descriptor();
    // Two later steps rest on this count. The loop indexes the two expected entries by the
    // descriptor's position, and the final comparison reads ids[0] and ids[1]. A third channel in
    // the schema must stop the test here, before an index runs past the expected list.
    ASSERT_EQ(e->value_count(), 2);
    // Gathers one identifier per channel in declared order. An entry is added at the very end of
    // an iteration, after the assertions on it, so reaching the code behind the loop means that
    // both are present.
    std::vector<std::string> ids;
    for (int i = 0; i < e->value_count(); ++i) {
        const auto* v = e->value(i);
        // The same checks run for both channels, so a failure message needs the value's name to
        // tell which one broke.
        SCOPED_TRACE(v->name());
        EXPECT_EQ(v->name(), names[static_cast<size_t>(i)].name);
        EXPECT_EQ(v->number(), names[static_cast<size_t>(i)].number);
        // Presence is asked for separately because GetExtension on an option that was never set
        // returns the default, an empty text. Without this line a channel lacking its identifier
        // would show up as one without an '@', which hides the real cause.
        ASSERT_TRUE(v->options().HasExtension(nv::lex));
        const std::string id = v->options().GetExtension(nv::lex);
        // Position of the first '@'. The remaining checks all work from it: for an identifier such
        // as "a@b" it is 1, the part before it has one character, and the part behind it begins at
        // 2.
        const auto at = id.find('@');
        // Must come before the arithmetic on the position. When nothing is found, find returns
        // npos, the largest size_t. Then at + 1 wraps round to 0, and the checks for text on both
        // sides would pass for an identifier with no '@' at all.
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, 0u);
        // Requires at least one character behind the '@'. For "a@b" this compares 2 with a size of
        // 3 and passes. For "a@" it compares 2 with 2 and fails.
        EXPECT_LT(at + 1, id.size());
        // Searches again from just behind the first '@', so a second one anywhere in the rest is
        // found. Starting the search exactly at the end of the text is allowed and finds nothing,
        // so a trailing '@' is reported by the check before this one and not here.
        EXPECT_EQ(id.find('@', at + 1), std::string::npos);
        EXPECT_EQ(id.find(' '), std::string::npos);
        ids.push_back(id);
    }
    // Indexing is in range because an assertion that fails inside the loop leaves the whole test,
    // so this line runs after two complete iterations. Shape alone would accept the same address
    // twice, and the two channels could then not be told apart by identifier.
    EXPECT_NE(ids[0], ids[1]);
    // Hands over 1 and 2 as the complete valid set. The loop has shown that the declared values
    // match the expected ones, and this ties the generated validity function to the same numbers,
    // so that 0 and 3 do not count as channels.
    ExpectValidSet(e->full_name(), nv::WeaveDChannel_IsValid, Numbers(names));
}

} // namespace
