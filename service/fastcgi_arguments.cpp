/*
 * Turns the words after the program's name into PersistentArguments in two steps. The first word
 * alone tells whether the persistent mode is asked for; a single pass then reads the words in any
 * order, each option that takes a value also consuming the word after it. The first mistake ends
 * the pass with an ArgumentError, so a caller never gets a half-read result.
 */
#include "service/fastcgi_arguments.hpp"

#include "config/settings.hpp"

namespace dossierxml {
namespace {

const std::string kFastcgi = "--fastcgi";
const std::string kWorkers = "--workers";
const std::string kAllowRoot = "--allow-root";

// The word after option `at`; throws when there is none.
const std::string& value_after(const std::vector<std::string>& args, std::size_t at,
                               const std::string& what) {
    if (at + 1 >= args.size())
        throw ArgumentError(args[at] + " takes " + what);
    return args[at + 1];
}

}  // namespace

bool asks_for_persistent_mode(const std::vector<std::string>& args) {
    if (args.empty())
        return false;
    const std::string& first = args.front();
    // rfind from position 0 is a prefix test. The "=" form counts as asking although the parser
    // refuses it, so that the user gets the hint about the space.
    return first == kFastcgi || first.rfind(kFastcgi + "=", 0) == 0 || first == kWorkers ||
           first == kAllowRoot;
}

PersistentArguments parse_persistent_arguments(const std::vector<std::string>& args,
                                               unsigned max_workers) {
    PersistentArguments read;
    bool root_given = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string& word = args[at];
        if (word == kFastcgi) {
            if (read.address)
                throw ArgumentError("--fastcgi is given twice");
            // The old index goes to value_after and the increment makes the loop skip the value:
            // for "--fastcgi a:1 --workers 2" the next word read is "--workers".
            const std::string& address = value_after(
                args, at++, "one ADDRESS (host:port, [address]:port or a socket path)");
            try {
                read.address = parse_listen_address(address);
            } catch (const ListenError& e) {
                throw ArgumentError(e.what());
            }
        } else if (word == kWorkers) {
            if (read.workers)
                throw ArgumentError("--workers is given twice");
            const std::string& count = value_after(
                args, at++, "one whole number from 1 to " + std::to_string(max_workers));
            const std::optional<long> number = positive_whole_number(count);
            // The upper bound is checked before the cast to unsigned, so the cast cannot cut a
            // large number down to an acceptable one.
            if (!number || *number > static_cast<long>(max_workers)) {
                throw ArgumentError("--workers takes one whole number from 1 to " +
                                    std::to_string(max_workers));
            }
            read.workers = static_cast<unsigned>(*number);
        } else if (word == kAllowRoot) {
            if (root_given)
                throw ArgumentError("--allow-root is given twice");
            root_given = read.allow_root = true;
        } else if (word.rfind(kFastcgi + "=", 0) == 0) {
            throw ArgumentError("write the address after a space: --fastcgi ADDRESS");
        } else {
            throw ArgumentError("unknown option '" + word + "'");
        }
    }
    return read;
}

}  // namespace dossierxml
