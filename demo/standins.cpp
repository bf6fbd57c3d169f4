// Stand-in versions of the two outside services, for the demo (scripts/run.sh): the customs
// authority's dossier-history service over HTTPS and the companion tax payment stub service over
// plain HTTP, both on 127.0.0.1, answering for the demo dossiers of demo/demo_dua.sql and
// checking the broker's credentials the way the real services do. Runs until killed.
//
//   dossierxml_standins --demo --tls-dir DIR --history-port N --stubs-port N
//
// DIR holds server.crt and server.key (scripts/make_test_ca.sh DIR makes them).
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/base64.hpp"

namespace {

// The demo broker (broker 1 of demo/demo_dua.sql).
constexpr const char* kUser = "demo";
constexpr const char* kPassword = "demo-pass";

struct Answer {
    int status;
    std::string body;
};

// History answers by query ("aduana,year,dua"): 1001 is cleared, 1003 is still in progress.
const std::map<std::string, std::string> kHistory = {
    {"001,2019,000123",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<DUA>\n"
     "  <ADUANA>001</ADUANA><ANO>2019</ANO><NUMERO>000123</NUMERO>\n"
     "  <PRDFRECTI>2019-03-20T11:42:00</PRDFRECTI>\n"
     "  <EST_DUA>CANCELADO</EST_DUA>\n"
     "  <TIPO_AFORO>VERDE</TIPO_AFORO>\n"
     "</DUA>\n"},
    {"012,2019,004567",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<DUA>\n"
     "  <ADUANA>012</ADUANA><ANO>2019</ANO><NUMERO>004567</NUMERO>\n"
     "  <EST_DUA>EN TRAMITE</EST_DUA>\n"
     "  <TIPO_AFORO>ROJO</TIPO_AFORO>\n"
     "</DUA>\n"},
};

// Stub answers by query: 1001 has a second stub listed before the first one; 1003 has none yet.
const std::map<std::string, std::string> kStubs = {
    {"dua=000123&ano=2019",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<TalonesDua>\n"
     "  <Talones>\n"
     "    <Talon>\n"
     "      <Numero>2</Numero>\n"
     "      <Tributos>\n"
     "        <Tributo><Descripcion>Tasa consular</Descripcion><Codigo>TC</Codigo>"
     "<CodigoDNA>040</CodigoDNA><Monto>85</Monto></Tributo>\n"
     "      </Tributos>\n"
     "    </Talon>\n"
     "    <Talon>\n"
     "      <Numero>1</Numero>\n"
     "      <Tributos>\n"
     "        <Tributo><Descripcion>Impuesto al Valor Agregado</Descripcion><Codigo>IVA</Codigo>"
     "<CodigoDNA>016</CodigoDNA><Monto>11220.03</Monto></Tributo>\n"
     "        <Tributo><Descripcion>Tasa de Inspección Sanitaria</Descripcion><Codigo>TIS</Codigo>"
     "<CodigoDNA>034</CodigoDNA><Monto>150.5</Monto></Tributo>\n"
     "        <Tributo><Descripcion>Recargo Mínimo Aduanero</Descripcion><Codigo>RMA</Codigo>"
     "<CodigoDNA>001</CodigoDNA><Monto>2000</Monto></Tributo>\n"
     "      </Tributos>\n"
     "    </Talon>\n"
     "  </Talones>\n"
     "</TalonesDua>\n"},
    {"dua=004567&ano=2019",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<TalonesDua><Talones/></TalonesDua>\n"},
};

// The user and password joined by a colon, in base64. Both services compare against this same text
// and differ only in the header that carries it and the word before it.
std::string credentials() {
    return dossierxml::base64_encode(std::string(kUser) + ":" + kPassword);
}

// Takes everything after the first "?" of the raw target, neither decoded nor reordered:
// "/ws/wstalonesdua.exe?dua=000123&ano=2019" gives "dua=000123&ano=2019". The table keys must
// therefore match the client's query byte for byte, leading zeros and parameter order included. A
// target without "?" gives an empty query, which is no key in either table.
std::string query_of(const httplib::Request& request) {
    const auto question = request.target.find('?');
    return question == std::string::npos ? std::string() : request.target.substr(question + 1);
}

// An exact lookup. A declaration that exists but has no stubs yet needs its own entry with an
// empty list, since a missing key is answered with 404 rather than an empty document.
void answer_from(const std::map<std::string, std::string>& table, const std::string& query,
                 httplib::Response& response) {
    const auto found = table.find(query);
    if (found == table.end()) {
        response.status = 404;
        response.set_content("no such declaration: " + query, "text/plain");
        return;
    }
    response.status = 200;
    response.set_content(found->second, "application/xml; charset=utf-8");
}

// Shared by the loggers of both servers, which run on different threads and write to the same
// standard output.
std::mutex log_mutex;

// One line per request on standard output; never the credentials.
void log_request(const char* service, const httplib::Request& request,
                 const httplib::Response& response) {
    std::lock_guard lock(log_mutex);
    std::printf("%s %s %s -> %d\n", service, request.method.c_str(), request.target.c_str(),
                response.status);
    // Output to a pipe or a file is buffered, and a process that is killed does not flush it:
    // without this the last lines would be lost.
    std::fflush(stdout);
}

// Returns the exit status for a bad command line, 2, so that main can return the call itself; a
// failure to start gives 1.
int usage() {
    std::fprintf(stderr,
                 "usage: dossierxml_standins --demo --tls-dir DIR --history-port N "
                 "--stubs-port N\n");
    return 2;
}

// Gives -1 for whatever is not a whole port number, the same value main starts with for a port not
// given, so one test there covers both. "8443" gives 8443; "80x" stops at the "x", "70000" is out
// of range, and an empty text reads as 0: all three give -1. A number too long for strtol comes
// back as the limit of long, which the range refuses too.
int port_number(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return (end != nullptr && *end == '\0' && value > 0 && value < 65536) ? static_cast<int>(value)
                                                                          : -1;
}

}  // namespace

int main(int argc, char** argv) {
    bool demo = false;
    std::string tls_dir;
    int history_port = -1;
    int stubs_port = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that comes last without its value matches no branch that needs one and ends in
        // the usage message, so argv is not read past its end.
        const bool has_value = i + 1 < argc;
        if (arg == "--demo") {
            demo = true;
        } else if (arg == "--tls-dir" && has_value) {
            // The increment consumes the value, so that the loop does not read it as the next
            // option.
            tls_dir = argv[++i];
        } else if (arg == "--history-port" && has_value) {
            history_port = port_number(argv[++i]);
        } else if (arg == "--stubs-port" && has_value) {
            stubs_port = port_number(argv[++i]);
        } else {
            return usage();
        }
    }
    // The demo answers are the only answers these stand-ins know.
    if (!demo || tls_dir.empty() || history_port < 0 || stubs_port < 0)
        return usage();

    const std::string cert = tls_dir + "/server.crt";
    const std::string key = tls_dir + "/server.key";
    httplib::SSLServer history(cert.c_str(), key.c_str());
    // The constructor does not report a certificate or key it could not load; this is where that
    // shows.
    if (!history.is_valid()) {
        std::fprintf(stderr, "dossierxml_standins: cannot load %s and %s\n", cert.c_str(),
                     key.c_str());
        return 1;
    }
    httplib::Server stubs;

    // The history service takes HTTP Basic credentials.
    history.Get("/luciaws/afxmlhis.aspx",
                [](const httplib::Request& request, httplib::Response& response) {
                    // The whole header is compared, so a missing one, read as empty text, is
                    // refused like a wrong one.
                    if (request.get_header_value("Authorization") != "Basic " + credentials()) {
                        response.status = 401;
                        response.set_header("WWW-Authenticate", "Basic realm=\"LUCIA\"");
                        response.set_content("credentials refused", "text/plain");
                        return;
                    }
                    answer_from(kHistory, query_of(request), response);
                });
    // The stub service reads them from the User-Agent line instead.
    stubs.Get("/ws/wstalonesdua.exe",
              [](const httplib::Request& request, httplib::Response& response) {
                  // The scheme word is in capitals here, unlike the history service's "Basic", and
                  // the comparison is case-sensitive.
                  if (request.get_header_value("User-Agent") != "BASIC " + credentials()) {
                      response.status = 401;
                      response.set_content("credentials refused", "text/plain");
                      return;
                  }
                  answer_from(kStubs, query_of(request), response);
              });
    // Set before the server listens, so that the first request is logged as well.
    history.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        log_request("history", request, response);
    });
    stubs.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        log_request("stubs", request, response);
    });

    // Both ports are bound before any thread starts: a port already in use ends the program here
    // with nothing to stop or join.
    if (!history.bind_to_port("127.0.0.1", history_port)) {
        std::fprintf(stderr, "dossierxml_standins: cannot listen on 127.0.0.1:%d\n", history_port);
        return 1;
    }
    if (!stubs.bind_to_port("127.0.0.1", stubs_port)) {
        std::fprintf(stderr, "dossierxml_standins: cannot listen on 127.0.0.1:%d\n", stubs_port);
        return 1;
    }
    std::printf("customs history stand-in on https://127.0.0.1:%d\n", history_port);
    std::printf("tax payment stub stand-in on http://127.0.0.1:%d\n", stubs_port);
    // A script that waits for these lines through a pipe sees them at once.
    std::fflush(stdout);

    // Listening blocks its caller, so one server gets a thread of its own and the other runs on
    // the main thread. The lambda holds a reference to the server, which lives in main until after
    // the join.
    std::thread history_thread([&history] { history.listen_after_bind(); });
    stubs.listen_after_bind();
    // A std::thread destroyed while still joinable terminates the program, so main waits here even
    // if the stub server has stopped listening.
    history_thread.join();
    return 0;
}
