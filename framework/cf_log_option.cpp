/*
 * Converts a log target between its option text and an nv::Log message, one function for each
 * direction. Parsing tries the keyword forms first, ignoring case, and takes what is left as a
 * file path if it begins with a slash. It writes into the message it is given without clearing it,
 * so earlier settings can show through.
 */
#include "cf_log_option.h"

#include <cctype>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_proto_utils.h"

namespace {

// Only the text is lowered, so `word` must be given in lower case. Both must run out together:
// "std" and "stderrx" each fail against "stderr".
bool equals_ignoring_case(const std::string& text, size_t begin, size_t end, const char* word)
{
    size_t i = begin;
    for (; i < end && *word; ++i, ++word) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != *word)
            return false;
    }
    return i == end && !*word;
}

bool is_word(const std::string& text, size_t begin)
{
    // A colon with nothing after it fails here, so "syslog:" matches no keyword and ends in the
    // path error.
    if (begin >= text.size())
        return false;
    for (size_t i = begin; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '_')
            return false;
    }
    return true;
}

// Matches "<word>" or "<word>:<word characters>" ignoring the case of the
// keyword; `argument` receives what follows the colon.
bool match_keyword(const std::string& text, const char* keyword, std::string& argument)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        argument.clear();
        return equals_ignoring_case(text, 0, text.size(), keyword);
    }
    if (!equals_ignoring_case(text, 0, colon, keyword) || !is_word(text, colon + 1))
        return false;
    argument = text.substr(colon + 1);
    return true;
}

} // namespace

std::vector<std::string> cf_log_option_text(const nv::Log& log)
{
    switch (log.type()) {
    case nv::Log::SYSLOG: return {"Syslog:" + cf_enum_to_string<nv::Log_LogFacility>(log.facility())};
    case nv::Log::FILE: return {log.path()};
    case nv::Log::STDERR: return {log.show_timestamp() ? "Stderr:ShowTimestamp" : "Stderr"};
    case nv::Log::AUTO: return {"Auto"};
    default: return {};
    }
}

void cf_parse_log_option(nv::Log& out, const std::vector<std::string>& values)
{
    if (values.empty())
        cf_throw_system_error(nv::EC_INVALID_OPTION_VALUE);
    const std::string& value = values.back();
    std::string argument;

    if (match_keyword(value, "syslog", argument)) {
        out.set_type(nv::Log::SYSLOG);
        if (!argument.empty()) {
            if (const auto* facility = cf_enum_value(*nv::Log_LogFacility_descriptor(), argument))
                out.set_facility(static_cast<nv::Log_LogFacility>(facility->number()));
            else
                CF_LOG(cf_warning, "Bad syslog facility value: '" << argument << "'");
        }
        // Also reached after a bad facility name, which only draws a warning: a facility already
        // in `out` stays, and DAEMON fills in where there is none.
        if (!out.has_facility())
            out.set_facility(nv::Log::DAEMON);
        return;
    }
    if (match_keyword(value, "stderr", argument)) {
        out.set_type(nv::Log::STDERR);
        // Set either way, so that plain "stderr" turns off time stamps that `out` had on before.
        out.set_show_timestamp(equals_ignoring_case(argument, 0, argument.size(), "showtimestamp"));
        return;
    }
    if (equals_ignoring_case(value, 0, value.size(), "auto")) {
        out.set_type(nv::Log::AUTO);
        return;
    }
    if (value.empty() || value[0] != '/')
        cf_throw_system_error(nv::EC_NOT_ABSOLUTE_PATH, "Log");
    out.set_type(nv::Log::FILE);
    out.set_path(value);
}
