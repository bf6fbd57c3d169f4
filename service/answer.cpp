/*
 * Turns one request into a header block and a response body, and turns an exception on the way
 * into a last-resort answer. The connections live with the caller, so a later request can use
 * those an earlier one made.
 */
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
    // __cxa_demangle returns memory from malloc, hence free as the deleter; when it fails, the raw
    // type name is used.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

}  // namespace

std::string answer_request(const CgiRequest& request, ModuleConnections& connections,
                           CgiResponse& response) {
    answer_dossier_request(request, connections, response);
    return cgi_header(response);
}

std::string answer_whole_request(const std::function<CgiRequest()>& read_request,
                                 std::optional<ModuleConnections>& connections,
                                 CgiResponse& response) noexcept {
    try {
        try {
            const CgiRequest request = read_request();
            const DiagnosticRequestScope diagnostics(request.path(), request.query_string());
            report_unreadable_settings();
            // Made inside the try, so a failure to make them is also answered as a status 500.
            if (!connections)
                connections.emplace();
            return answer_request(request, *connections, response);
        } catch (const std::exception& e) {
            log_failure("request failed outside its handler: " + std::string(e.what()));
            // The last-resort text is a whole answer, so body bytes left from the failed attempt
            // must not follow it.
            response.body = ByteBuffer();
            response.status_code = 500;
            return last_resort_output(kind_of(e), e.what());
        } catch (...) {
            response.body = ByteBuffer();
            response.status_code = 500;
            return last_resort_output("unknown", "Unknown failure");
        }
    } catch (...) {
        // Not even the last-resort page could be built (no memory): an empty answer.
        response.body = ByteBuffer();
        response.status_code = 0;
        return {};
    }
}

}  // namespace dossierxml
