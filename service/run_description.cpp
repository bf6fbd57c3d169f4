/*
 * Turns the command line's words and the process's surroundings into one RunDescription, or throws
 * when they make no sense. describe_run decides from its arguments alone: a CGI request wins, then
 * a shell command, then the FastCGI service. The two probes of the environment and of standard
 * input are separate functions, whose results the caller passes in as RunSurroundings.
 */
#include "service/run_description.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "config/settings.hpp"

namespace dossierxml {
namespace {

using Mode = RunDescription::Mode;
using Words = std::vector<std::string>;

const std::string kFastcgi = "--fastcgi";
const std::string kWorkers = "--workers";
const std::string kAllowRoot = "--allow-root";

// True when `args` ask for the FastCGI service: the first is "--fastcgi" (or "--fastcgi=..."),
// "--workers" or "--allow-root".
bool asks_for_fastcgi(const Words& args) {
    if (args.empty())
        return false;
    const std::string& first = args.front();
    // The "--fastcgi=" form counts as asking for the service so that read_fastcgi_words can answer
    // it with its own hint; otherwise describe_command would call it an unknown option.
    return first == kFastcgi || first.rfind(kFastcgi + "=", 0) == 0 || first == kWorkers ||
           first == kAllowRoot;
}

// The word after option `at`; throws when there is none.
const std::string& value_after(const Words& args, std::size_t at, const std::string& what) {
    // Only the presence of a next word is checked, not its look: in "--fastcgi --workers 4" the
    // address handed on is "--workers".
    if (at + 1 >= args.size())
        throw UsageError(args[at] + " takes " + what);
    return args[at + 1];
}

unsigned workers_word(const std::string& count, unsigned max_workers) {
    const std::optional<long> number = positive_whole_number(count);
    // The comparison is made as long, before the cast, so a count too large for unsigned is
    // refused instead of being cut down to a small one.
    if (!number || *number > static_cast<long>(max_workers)) {
        throw UsageError("--workers takes one whole number from 1 to " +
                         std::to_string(max_workers));
    }
    return static_cast<unsigned>(*number);
}

// Reads the FastCGI service's words into `run`. Binding comes later: a refused bind is a failure
// of the start (exit 1), not of the command line.
void read_fastcgi_words(const Words& args, unsigned max_workers, RunDescription& run) {
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string& word = args[at];
        if (word == kFastcgi) {
            if (run.address)
                throw UsageError("--fastcgi is given twice");
            // `at++` passes the option's own index and then moves `at` onto the value, so the
            // loop's step skips it: with "--workers 4 --allow-root", `at` goes from 0 to 1 and the
            // next round starts at 2.
            const std::string& address = value_after(
                args, at++, "one ADDRESS (host:port, [address]:port or a socket path)");
            try {
                run.address = parse_listen_address(address);
            } catch (const ListenError& e) {
                // Rethrown as UsageError so that a bad address is reported like the other mistakes
                // in the words.
                throw UsageError(e.what());
            }
        } else if (word == kWorkers) {
            if (run.workers)
                throw UsageError("--workers is given twice");
            run.workers = workers_word(
                value_after(args, at++,
                            "one whole number from 1 to " + std::to_string(max_workers)),
                max_workers);
        } else if (word == kAllowRoot) {
            if (run.allow_root)
                throw UsageError("--allow-root is given twice");
            run.allow_root = true;
        } else if (word.rfind(kFastcgi + "=", 0) == 0) {
            throw UsageError("write the address after a space: --fastcgi ADDRESS");
        } else {
            throw UsageError("unknown option '" + word + "'");
        }
    }
}

// A dossier code: 1 to 9 ASCII digits.
std::optional<std::int32_t> dossier_code(const std::string& text) {
    // Nine digits at most keep the sum below within std::int32_t: 999999999 is less than
    // 2147483647. Leading zeros pass, so "007" gives 7.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For "407" the value goes 4, 40, 407.
        value = value * 10 + (c - '0');
    }
    return value;
}

// The commands for a person at a shell: each is one exact line of words.
RunDescription describe_command(const Words& args) {
    RunDescription run;
    // Whole word lists are compared, so an extra word, as in "--help --version", matches no
    // command and ends in the last branch.
    if (args == Words{"--help"} || args == Words{"-h"}) {
        run.mode = Mode::Help;
    } else if (args == Words{"--version"}) {
        run.mode = Mode::Version;
    } else if (args == Words{"--check"}) {
        run.mode = Mode::Check;
    } else if (args == Words{"--check", "--services"} || args == Words{"--services", "--check"}) {
        run.mode = Mode::Check;
        run.check_services = true;
    } else if (args.size() == 3 && args[0] == "--check" && args[1] == "--document") {
        const auto code = dossier_code(args[2]);
        if (!code)
            throw UsageError("'" + args[2] + "' is not a dossier code");
        run.mode = Mode::DocumentCheck;
        run.dossier = *code;
    } else {
        // Names the first word that is no known option; only when all are known, as in "--check
        // --help", is the combination itself blamed.
        for (const std::string& arg : args) {
            if (arg != "--check" && arg != "--services" && arg != "--help" && arg != "-h" &&
                arg != "--version" && arg != "--document") {
                throw UsageError("unknown option '" + arg + "'");
            }
        }
        throw UsageError("these options do not go together");
    }
    return run;
}

}  // namespace

bool is_cgi_request() {
    return std::getenv("GATEWAY_INTERFACE") != nullptr || std::getenv("REQUEST_METHOD") != nullptr;
}

bool stdin_is_listening_socket() {
    int listening = 0;
    socklen_t size = sizeof listening;
    // getsockopt fails when standard input is not a socket, such as a terminal or a file, and that
    // counts as not listening.
    return ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
           listening != 0;
}

RunDescription describe_run(const std::vector<std::string>& args, const RunSurroundings& around,
                            unsigned max_workers) {
    // Must stay the first test: a web server may pass the words of a query as arguments, and here
    // they are dropped unread, so a request cannot choose the mode.
    if (around.cgi_request)
        return {};
    if (!args.empty() && !asks_for_fastcgi(args))
        return describe_command(args);
    if (args.empty() && !around.listening_stdin)
        throw NothingAsked();
    RunDescription run;
    read_fastcgi_words(args, max_workers, run);
    // `args` has a first word here, because an empty command line without a listening socket has
    // already thrown NothingAsked.
    if (!run.address && !around.listening_stdin) {
        throw UsageError(args.front() +
                         " without --fastcgi ADDRESS needs a listening socket as standard input");
    }
    run.mode = Mode::FastCgiPool;
    return run;
}

}  // namespace dossierxml
