// The end-to-end fixture: the real CGI program against throwaway databases of one engine,
// reached through real ODBC data sources. Each engine's databases are made once per test
// process from the reference schema and the fixture data.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/engines.hpp"
#include "tests/support/process.hpp"

namespace dossierxml::testing {

// Data-source sets the tests run the program with.
enum class Sources { Normal, DuaDown, AduanaDown, BothDown, EmptyDua };

struct EngineWorld {
    TempDir work;
    std::unique_ptr<Engine> engine;
    std::map<Sources, std::string> odbc_dirs;
    std::string settings_dir;
};

// The world of one engine, made at first use.
EngineWorld& engine_world(const std::string& engine_name);

// True when the suites run through the persistent mode (DOSSIERXML_MODE=fastcgi): every request
// then goes to a long-lived FastCGI process of the program instead of a CGI run.
bool fastcgi_mode();

// Runs build/dossierxml.cgi with PATH_INFO and QUERY_STRING and the engine's data sources: as a
// CGI program, or in FastCGI mode as one request to the long-lived process started with the same
// environment and settings file (a new one when either differs; settings take effect on start).
ProcessResult run_cgi(EngineWorld& world, const std::string& path, const std::string& query,
                      Sources sources = Sources::Normal,
                      const std::map<std::string, std::string>& extra_env = {});

// Checks an answer of the program: when it is a successful XML answer (status line
// "Status: 200 OK", content type "text/xml"), its body must validate against
// docs/xsd/listing.xsd for the path "/listar" in any letter case, else against
// docs/xsd/document.xsd. A body that does not adds a non-fatal test failure naming the path, the
// query and the problems; every other answer passes unchecked. run_cgi calls it on every answer.
void expect_valid_answer(const std::string& path, const std::string& query,
                         const std::string& output);

// The program's whole output for a body (UTF-8, lines joined by CRLF and ended by one) sent
// with the given status line and content type.
std::string cgi_answer(const std::vector<std::string>& lines, const std::string& status = "200 OK",
                       const std::string& content_type = "text/xml");

// The same for a body given as one text (no line handling).
std::string cgi_answer_text(const std::string& body, const std::string& status = "200 OK",
                            const std::string& content_type = "text/html");

// The application error page the program answers for `message` on `path`.
std::string error_page(const std::string& message, const std::string& path);

// The command line that runs a copy of the program, placed in `dir`, as an account that cannot
// read a file only root may read: "nobody" when the tests run as root (root reads every file),
// else the current account. The copy lets that account run the program wherever the build is.
std::vector<std::string> unprivileged_program(const TempDir& dir);

// Engines the end-to-end suites run on in this build.
std::vector<std::string> engine_names();

class EngineTest : public ::testing::TestWithParam<std::string> {
  protected:
    EngineWorld& world() { return engine_world(GetParam()); }
    ProcessResult get(const std::string& path, const std::string& query = "",
                      Sources sources = Sources::Normal) {
        return run_cgi(world(), path, query, sources);
    }
};

}  // namespace dossierxml::testing
