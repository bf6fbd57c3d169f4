#include "service/run_fastcgi.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "config/diagnostics.hpp"
#include "config/open_files.hpp"
#include "config/setting_numbers.hpp"
#include "config/setting_problems.hpp"
#include "config/settings.hpp"
#include "fastcgi_host/fastcgi_access.hpp"
#include "fastcgi_host/host_settings.hpp"
#include "pool/handover.hpp"
#include "pool/pool_supervisor.hpp"
#include "service/answer.hpp"
#include "service/data_source_readiness.hpp"

namespace dossierxml {
namespace {

// A refused start: one line on standard error (standard output belongs to the answers).
int refuse(const std::string& why, int exit_code) {
    write_to_standard_error("dossierxml: " + why + "\n");
    return exit_code;
}

// The dossier answers of one serving process, on the database connections it keeps from one
// request to the next (opened at the first request that needs them).
class DossierAnswers {
  public:
    Answer operator()(const FastCgiRequest& request) {
        // Only the request's own variables come from its parameters: the settings and data
        // sources stay those of the process environment.
        CgiResponse response;
        Answer answer;
        answer.head = answer_whole_request(
            [&] {
                return CgiRequest(std::string(request.param("PATH_INFO")),
                                  std::string(request.param("QUERY_STRING")));
            },
            connections_, response);
        answer.status = response.status_code;
        answer.body = std::move(response.body);
        return answer;
    }

  private:
    std::optional<ModuleConnections> connections_;
};

// The pool's name for what a path asks: the listing, or (every other path) a document.
RequestKind dossier_request_kind(std::string_view path) noexcept {
    return choose_action(path) == Action::Listado ? RequestKind::Listing : RequestKind::Document;
}

// A pool started from a shell gets the hard limit of open files, not the shell's soft one; the
// log says so, and says when MaxConnections does not fit under the limit.
void note_open_files(const RunDescription& run) {
    const OpenFilesLimit limit = raise_open_files_limit();
    const auto workers =
        run.workers.value_or(static_cast<unsigned>(setting_number(Setting::Workers)));
    const auto connections = static_cast<unsigned long>(setting_number(Setting::MaxConnections));
    if (const auto line = open_files_line(limit, workers, connections))
        log_event(*line);
}

int serve(int listen_fd, const RunDescription& run) {
    DossierAnswers answers;
    const RequestHandler answer = [&answers](const FastCgiRequest& request) {
        return answers(request);
    };
    return run_pool(listen_fd, run.workers, answer, &dossier_request_kind,
                    &check_data_sources_ready);
}

}  // namespace

int run_fastcgi(const RunDescription& run) {
    // The file must be readable and every setting of it must read before a persistent process
    // starts: one line on standard error per reason (the file, or a setting's name, value and
    // why). A missing file is no reason: every setting then takes its default.
    const std::vector<std::string> problems = start_problems();
    for (const std::string& problem : problems)
        write_to_standard_error("dossierxml: " + problem + "; the service does not start\n");
    if (!problems.empty())
        return 2;
    UniqueFd listening;
    int listen_fd = STDIN_FILENO;
    try {
        if (const std::optional<Handover>& handover = inherited_handover()) {
            // An upgrade: the previous image of this process listened, with its account, and
            // hands its socket over; or, before that, the supervisor started this program as its
            // child to prove it, with the same handover and the same way here, up to the pool's
            // adopting what it is handed (see run_pool).
            listen_fd = handover->listen_fd;
        } else if (run.address) {
            listening = listen_as_told(*run.address, run.allow_root);
            listen_fd = listening.get();
        } else {
            // Handed over by a process manager: the same refusal of root and the same User and
            // SocketGroup as a socket opened here.
            take_over_inherited_listener(STDIN_FILENO, setting_text(Setting::SocketGroup),
                                         setting_text(Setting::FastCgiUser), run.allow_root);
        }
    } catch (const ListenError& e) {
        return refuse(e.what(), 1);
    } catch (const AccessError& e) {
        return refuse(e.what(), 2);
    } catch (const std::invalid_argument& e) {
        return refuse(std::string(kHandoverVariable) + ": " + e.what(), 2);
    }
    // Root read the file; the account switched to must read it too, or every worker would fail
    // at its start.
    if (const auto problem = settings_file_problem())
        return refuse(*problem + " by the account the service runs as; the service does not start",
                      2);
    note_open_files(run);
    return serve(listen_fd, run);
}

}  // namespace dossierxml
