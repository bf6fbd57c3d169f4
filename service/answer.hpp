// One request's answer, the same in both modes: the request dispatched by a fresh web module on
// the process's connections, its header block beside the body bytes of the response; a failure
// that escapes the dispatch becomes the last-resort answer.
#pragma once

#include <functional>
#include <string>

#include "dossier/web_request.hpp"
#include "dossier/web_module.hpp"

namespace dossierxml {

// Answers `request` into `response` with a new TWebModule1 on `connections` (which it connects
// when needed) and returns the header block (cgi_header); the body is response.body. When the
// request fails because a connection kept from an earlier request had broken, it runs once more
// on a new connection. Throws what the module's creation throws; a failing action is already
// the error page.
std::string answer_request(const CgiRequest& request, ModuleConnections& connections,
                           CgiResponse& response);

// Runs `answer` and returns the header block it gives; a failure it throws becomes
// last_resort_output (the whole answer, `response`'s body then emptied) and a diagnostics line.
// Never throws.
std::string answer_or_last_resort(CgiResponse& response,
                                  const std::function<std::string()>& answer) noexcept;

}  // namespace dossierxml
