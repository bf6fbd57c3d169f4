#include "service/answer.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "config/diagnostics.hpp"

namespace dossierxml {
namespace {

std::string kind_of(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

}  // namespace

std::string answer_request(const CgiRequest& request, ModuleConnections& connections,
                           CgiResponse& response) {
    for (int attempt = 1;; ++attempt) {
        response = CgiResponse();
        // Everything that belongs to one request lives in this module and goes with it.
        TWebModule1 module(connections);
        module.WebModuleCreate();
        module.dispatch(request, response);
        // A connection kept from an earlier request may have broken in between (a database
        // restart) without anyone noticing until this request used it. A CGI run would have
        // connected afresh, so the request runs once more on connections opened again; the
        // service only reads, so running it twice changes nothing. A request that ran out of
        // time is not run again: that would only double its wait.
        const bool stale = response.status_code == 500 && connections.kept_any() &&
                           connections.any_broken() && !connections.timed_out();
        if (attempt == 1 && stale) {
            log_failure("a kept database connection was lost; answering " + request.path() +
                        " again on a new one");
            continue;
        }
        return cgi_header(response);
    }
}

std::string answer_or_last_resort(CgiResponse& response,
                                  const std::function<std::string()>& answer) noexcept {
    try {
        try {
            return answer();
        } catch (const std::exception& e) {
            log_failure("request failed outside its handler: " + std::string(e.what()));
            response.body = ByteBuffer();
            return last_resort_output(kind_of(e), e.what());
        } catch (...) {
            response.body = ByteBuffer();
            return last_resort_output("unknown", "Unknown failure");
        }
    } catch (...) {
        // Not even the last-resort page could be built (no memory): an empty answer.
        response.body = ByteBuffer();
        return {};
    }
}

}  // namespace dossierxml
