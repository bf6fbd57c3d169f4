// One request's answer, the same in both modes: the request dispatched by a fresh web module on
// the process's connections, its header block beside the body bytes of the response; a failure
// that escapes the dispatch becomes the last-resort answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dossier/web_module.hpp"
#include "dossier/web_request.hpp"

namespace dossierxml {

// Answers `request` into `response` (answer_dossier_request) and returns the header block
// (cgi_header); the body is response.body. Throws what answer_dossier_request throws.
std::string answer_request(const CgiRequest& request, ModuleConnections& connections,
                           CgiResponse& response);

// One request's whole answer, the same in both modes: reads the request (`read_request`), names
// it in the diagnostics, reports an unreadable settings file, makes `connections` when there are
// none, and answers with answer_request. Returns the header block; the body is response.body and
// response.status_code the status the header block carries. A failure becomes the last-resort
// answer (the whole answer, `response`'s body then emptied, status 500) and a diagnostics line;
// with no memory even for that, the answer is empty (status 0). Never throws.
std::string answer_whole_request(const std::function<CgiRequest()>& read_request,
                                 std::optional<ModuleConnections>& connections,
                                 CgiResponse& response) noexcept;

}  // namespace dossierxml
