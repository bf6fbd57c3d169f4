// dossierxml.cgi: serves one HTTP request through the CGI interface and exits.
#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "service/cgi.hpp"
#include "service/command_line.hpp"
#include "service/diagnostics.hpp"
#include "service/web_module.hpp"

namespace {

std::string kind_of(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

// Serves the request of the environment into `response`; gives its header block, or the whole
// last-resort answer (the body then stays empty) when a failure escapes the dispatch.
std::string serve(dossierxml::CgiResponse& response) {
    using namespace dossierxml;
    try {
        const CgiRequest request = CgiRequest::from_environment();
        const DiagnosticRequestScope diagnostics(request.path(), request.query_string());
        report_unreadable_settings();
        TWebModule1 module;
        module.WebModuleCreate();
        module.dispatch(request, response);
        return cgi_header(response);
    } catch (const std::exception& e) {
        dossierxml::log_failure("request failed outside its handler: " + std::string(e.what()));
        response.body = ByteBuffer();
        return last_resort_output(kind_of(e), e.what());
    } catch (...) {
        response.body = ByteBuffer();
        return last_resort_output("unknown", "Unknown failure");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!dossierxml::is_cgi_request()) {
        const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
        if (const auto exit_code = dossierxml::run_command_line(args, std::cout, std::cerr))
            return *exit_code;
    }
    dossierxml::CgiResponse response;
    const std::string header = serve(response);
    try {
        dossierxml::write_answer(STDOUT_FILENO, header, response.body.view());
    } catch (const std::exception& e) {
        // The web server went away: nobody is left to answer.
        dossierxml::log_failure(std::string("writing the answer failed: ") + e.what());
        return 1;
    }
    return 0;
}
