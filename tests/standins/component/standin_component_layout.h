#pragma once
// Where the stand-in component and its test meet.
//
// `standin_component` plays the user's Sifter, Prober or LinuxGlint toward a
// session process, which plays HubD toward it. A launcher starts it with an
// argument vector of the executable path alone, so everything comes from
// that path:
//   - the role: the file name holds "sifter", "prober" or "glint" (a test
//     links the program under such a name, see standin_component_control.h);
//   - the control directory: the path followed by ".ctl".
//
// It speaks the component protocol on the socket in NIVRA_MONITOR, writes
// its lines to stderr and to the pipe in NIVRA_ADD_LOG_PIPE when there is
// one, and as the Prober serves a client socket per uid it is asked for.
//
// In the control directory:
//   start   cue lines run by every process of the component when it starts,
//           before it asks for its configuration (settings, or actions such
//           as "exit 3"); blank lines and lines that begin with "#" are
//           skipped;
//   cue     a FIFO: each line written to it is run at once by the process
//           that runs now;
//   events  an append-only log, one line per event: "<pid> <kind> <args>".
//
// Events: start <role> <argv0> ppid=<n>; fds <inherited descriptors, taken
// before the stand-in opened anything>; env <NAME=VALUE>, one per variable;
// recv|send <TAG> <message as protobuf short text> on the monitor socket (a
// padded one: its text before the padding, then "padded <bytes>");
// crecv|csend <TAG> <text> on a client connection; listen <path>;
// accept <n>; cclose <n>; cue <line>; signal SIGHUP|SIGTERM; eof monitor;
// grandchild <pid>; crash segv|abort; exit <code>; bad-frame <bytes>;
// select <descriptors ready>; error <what> (a cue it could not run, a send
// that failed).
// Its own descriptors lie at 512 and above.
//
// Cues (settings last until changed; defaults first):
//   config ask|skip          ask for the configuration at start and on SIGHUP
//   info auto|off|<rev>      after each configuration, report MY_INFO with the
//                            revision received, none, or this one
//   stat off|idle|busy [ms]  MY_STAT every ms (1000): idle or busy counters
//   eof <code>|stay          on the monitor's end: exit 6, or this code, or stay
//   sigterm <code>|ignore    on SIGTERM: exit 107, or this code, or go on
//   sockets serve|ignore|error <code>
//                            CREATE_SOCKET_REQUEST: bind and answer a
//                            listening socket "prober-<uid>.sock", no answer,
//                            or an error
//   socket_dir <path>        where client sockets go (default: the run_dir of
//                            the configuration, else the control directory)
//   threats_db <path>        dbpath of THREATS_SUBSCRIBED (control dir/threats.db)
//   subscribe answer [<history_id>]|ignore|alarm [<code>]
//                            SUBSCRIBE_TO_THREATS: THREATS_SUBSCRIBED, nothing
//                            or THREATS_ALARM
//   handlers accept|refuse <code>|ignore
//                            REGISTER_HANDLERS_REQUEST: answer, answer with an
//                            error, or not at all
// Actions:
//   repeat <n> <cue>         the cue n times in a row
//   ask_config               GET_CONFIG_REQUEST now
//   report_info [<rev>]      MY_INFO_NOTIFICATION now (last revision received)
//   get_sf [<app>]           GET_SF_REQUEST (Prober)
//   check_token <token>      CHECK_TOKEN_REQUEST (Prober)
//   get_prb <uid>            GET_PRB_REQUEST (LinuxGlint)
//   send <text>              any message of the role, in protobuf text format;
//                            required fields may be left out
//   send_padded <bytes> <text>
//                            the same, its `info` or `stat` grown by that many
//                            bytes of a field their schema does not know
//   notify <history_id> [<count>]
//                            THREATS_NOTIFICATION to every subscribed client,
//                            or count of them for the ids from history_id on
//   alarm [<code>]           THREATS_ALARM to every subscribed client, which
//                            then counts as unsubscribed
//   client_send <text>       a prc::ServerMessage in text format to every
//                            client connection (handler requests, say)
//   stderr <text> | stderr_raw <text> | log <text>
//                            a line to stderr, the same without its newline,
//                            a line to the log pipe
//   exit <code> [<ms>]       exit now or after ms
//   crash segv|abort         die by that signal (no core file)
//   hang                     stop reading and writing the monitor and client
//                            sockets and sending statistics; cues and signals
//                            still work
//   close_monitor            close the monitor socket and go on
//   select                   what a program built on select() does: wait
//                            until the monitor socket and the log pipe can be
//                            written; one at FD_SETSIZE or above, which an
//                            fd_set cannot hold, ends it with 125
//   regroup                  move into its parent's process group
//   grandchild [<ms>] [hold] [stubborn] [apart]
//                            fork a process that keeps only stderr and the log
//                            pipe open and sleeps ms (30000); with hold it keeps
//                            the monitor socket, the client sockets and the
//                            listeners too, stubborn ignores SIGTERM, apart
//                            leaves the component's process group (setsid)

namespace standin_component {

constexpr const char* control_suffix = ".ctl";
constexpr const char* start_file = "start";
constexpr const char* cue_fifo = "cue";
constexpr const char* events_file = "events";
constexpr const char* default_threats_db = "threats.db";

} // namespace standin_component
