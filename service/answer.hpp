// One request's answer, the same in both modes: the request dispatched by a fresh web module on
// the process's connections, turned into the CGI output bytes; a failure that escapes the
// dispatch becomes the last-resort answer.
#pragma once

#include <functional>
#include <string>

#include "service/cgi.hpp"
#include "service/web_module.hpp"

namespace dossierxml {

// The whole output for `request` (header block and body): a new TWebModule1 on `connections`
// (which it connects when needed), the dispatch, and cgi_output. When the request fails because
// a connection kept from an earlier request had broken, it runs once more on a new connection.
// Throws what the module's creation throws; a failing action is already the error page.
std::string answer_request(const CgiRequest& request, ModuleConnections& connections);

// Runs `answer` and returns its output; a failure it throws becomes last_resort_output (and a
// diagnostics line). Never throws.
std::string answer_or_last_resort(const std::function<std::string()>& answer) noexcept;

}  // namespace dossierxml
