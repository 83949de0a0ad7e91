// What a paced list keeps of the exits of the lists the pace held back: a
// table of lists announced one after another, the list then sent, and what
// goes, as the sender sends it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sn_exit_keeper.h"

namespace {

using list_t = sn_exit_keeper_t::list_t;
using send_t = sn_exit_keeper_t::send_t;

// A record as "<app>:<pid>" for a running program, "<app>:<pid>!<code>@<time>"
// for an exit.
nv::AppInfo record(const std::string& text)
{
    nv::AppInfo info;
    const size_t colon = text.find(':');
    const size_t bang = text.find('!');
    info.set_app(static_cast<nv::Application>(std::stoi(text.substr(0, colon))));
    info.set_pid(std::stoi(text.substr(colon + 1, bang - colon - 1)));
    if (bang != std::string::npos) {
        const size_t at = text.find('@');
        info.set_exit_code(static_cast<nv::ErrorCode>(std::stoi(text.substr(bang + 1, at - bang - 1))));
        info.set_exit_time(std::stoull(text.substr(at + 1)));
    }
    return info;
}

std::string text_of(const nv::AppInfo& info)
{
    std::string text = std::to_string(info.app()) + ":" + std::to_string(info.pid());
    if (info.has_exit_time())
        text += "!" + std::to_string(info.exit_code()) + "@" + std::to_string(info.exit_time());
    return text;
}

list_t list_of(const std::vector<std::string>& records)
{
    list_t list;
    for (const auto& text : records)
        *list.Add() = record(text);
    return list;
}

std::vector<std::string> texts(const list_t& list)
{
    std::vector<std::string> out;
    for (const auto& info : list)
        out.push_back(text_of(info));
    return out;
}

// What the sender sends for `latest`: the list with the exits first where
// it must, then the list itself, "(event)" after one nothing may replace.
std::vector<std::vector<std::string>> send(sn_exit_keeper_t& keeper, const list_t& latest)
{
    std::vector<std::vector<std::string>> sent;
    switch (keeper.how(latest)) {
    case send_t::state: sent.push_back(texts(latest)); break;
    case send_t::event:
        sent.push_back(texts(latest));
        sent.back().push_back("(event)");
        break;
    case send_t::exits_first:
        sent.push_back(texts(keeper.with_exits(latest)));
        sent.back().push_back("(event)");
        sent.push_back(texts(latest));
        break;
    }
    keeper.sent(latest);
    return sent;
}

// Front ends are keyed by application and pid (200 is a front end), the
// session's components by application alone (2 is the Sifter).
TEST(ExitKeeper, AnExitTheListNoLongerCarriesGoesOnceBeforeIt)
{
    struct step_t {
        std::vector<std::vector<std::string>> announced; // lists the pace held back, then the latest
        std::vector<std::vector<std::string>> sent;
    };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
    };
    const std::vector<row_t> rows{
        {"nothing ended: the list is a state",
         {{{{"2:10", "200:5"}, {"2:10", "200:5", "200:6"}}, {{"2:10", "200:5", "200:6"}}}}},
        {"a front end gone: its exit, then the list without it",
         {{{{"2:10", "200:5"}, {"2:10", "200:5", "200:6!6@100"}, {"2:10", "200:5"}},
           {{"2:10", "200:5", "200:6!6@100", "(event)"}, {"2:10", "200:5"}}}}},
        {"a component relaunched: its exit in its record's place, then the new run",
         {{{{"2:10!5@100"}, {"2:11"}}, {{"2:10!5@100", "(event)"}, {"2:11"}}}}},
        {"an exit the latest carries itself: the list goes as an event",
         {{{{"2:10"}, {"2:10!5@100"}}, {{"2:10!5@100", "(event)"}}}}},
        {"an exit already sent is not sent again",
         {{{{"2:10!5@100"}}, {{"2:10!5@100", "(event)"}}},
          {{{"2:10!5@100", "200:7"}}, {{"2:10!5@100", "200:7"}}},
          {{{"200:7"}}, {{"200:7"}}}}},
        {"the same program's second exit is news",
         {{{{"2:10!5@100"}}, {{"2:10!5@100", "(event)"}}},
          {{{"2:11"}, {"2:11!6@200"}, {"2:12"}}, {{"2:11!6@200", "(event)"}, {"2:12"}}}}},
        {"many front ends gone between two lists: each exit once, in one list",
         {{{{"200:1", "200:2", "200:3"}, {"200:2", "200:3", "200:1!6@100"}, {"200:3", "200:2!6@101"}, {"200:3"}},
           {{"200:3", "200:1!6@100", "200:2!6@101", "(event)"}, {"200:3"}}}}},
        {"a pid back after its exit: the exit in the new record's place, then the new record",
         {{{{"200:1"}, {"200:1!6@100"}, {"200:1"}}, {{"200:1!6@100", "(event)"}, {"200:1"}}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_exit_keeper_t keeper;
        for (const auto& step : row.steps) {
            for (const auto& announced : step.announced)
                keeper.announced(list_of(announced));
            EXPECT_EQ(send(keeper, list_of(step.announced.back())), step.sent);
            EXPECT_TRUE(keeper.empty());
        }
    }
}

} // namespace
