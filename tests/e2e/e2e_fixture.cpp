/*
 * Runs the program under test against prepared databases and gives back its output, building the
 * exact bytes a test expects as well. An engine's world is built once, with its databases, one
 * ODBC directory per combination of data sources and a settings directory, and later calls share
 * it. A request takes its environment from that world, then goes either to a fresh CGI process or
 * to a kept FastCGI process. Both ways end in the same schema check, so a test that only compares
 * bytes also has its successful XML answers validated.
 */
#include "tests/e2e/e2e_fixture.hpp"

#include <unistd.h>

#include <cstdlib>

#include "tests/support/fastcgi_client.hpp"
#include "tests/support/xml_schema.hpp"
#include "util/encoding.hpp"

namespace dossierxml::testing {

std::vector<std::string> engine_names() {
    // Each engine's test run names it; a plain run of the binary covers SQLite.
    const char* only = std::getenv("DOSSIERXML_ENGINE");
    // A variable that is set but empty counts as unset, so the list is never empty and holds no
    // blank name.
    if (only != nullptr && *only != '\0')
        return {only};
    return {"sqlite"};
}

// The world is built on the first call for a name and kept in a static map until the test binary
// exits, so returned references stay valid. The slot is filled only at the end: if a step throws,
// it stays null and the next call starts over.
EngineWorld& engine_world(const std::string& engine_name) {
    static std::map<std::string, std::unique_ptr<EngineWorld>> worlds;
    auto& slot = worlds[engine_name];
    if (slot)
        return *slot;
    auto world = std::make_unique<EngineWorld>();
    const std::string dir = world->work.path();
    world->engine = make_engine(engine_name, dir);
    Engine& engine = *world->engine;
    const std::string fixtures = source_dir() + "/tests/e2e/";
    engine.create_database("dxdua", {engine.schema_file("dua"), fixtures + "fixture_dua.sql"});
    engine.create_database("dxaduana",
                           {engine.schema_file("aduana"), fixtures + "fixture_aduana.sql"});
    // Created without scripts, so EmptyDua reaches a database in which the DUA tables were never
    // set up, unlike DuaDown, whose entry cannot be reached.
    engine.create_database("dxempty", {});

    const std::string dua = engine.dsn_entry("dxdua");
    const std::string aduana = engine.dsn_entry("dxaduana");
    const std::string down = engine.unreachable_dsn_entry();
    const std::map<Sources, std::map<std::string, std::string>> sets = {
        {Sources::Normal, {{"DUA", dua}, {"ADUANA", aduana}}},
        {Sources::DuaDown, {{"DUA", down}, {"ADUANA", aduana}}},
        {Sources::AduanaDown, {{"DUA", dua}, {"ADUANA", down}}},
        {Sources::BothDown, {{"DUA", down}, {"ADUANA", down}}},
        {Sources::EmptyDua, {{"DUA", engine.dsn_entry("dxempty")}, {"ADUANA", aduana}}},
    };
    int n = 0;
    for (const auto& [sources, dsns] : sets) {
        // The number follows the map's key order and means nothing by itself; look directories up
        // through odbc_dirs.
        const std::string odbc_dir = dir + "/odbc" + std::to_string(n++);
        run_shell("mkdir -p '" + odbc_dir + "'");
        write_data_sources(odbc_dir, dsns);
        world->odbc_dirs[sources] = odbc_dir;
    }
    world->settings_dir = dir + "/settings";
    run_shell("mkdir -p '" + world->settings_dir + "'");
    write_file(world->settings_dir + "/dossierxml.ini", "[DUA]\nUser=\nPassword=\n");
    slot = std::move(world);
    return *slot;
}

bool fastcgi_mode() {
    const char* mode = std::getenv("DOSSIERXML_MODE");
    return mode != nullptr && std::string(mode) == "fastcgi";
}

namespace {

// One request through the long-lived FastCGI process of this process environment and settings.
ProcessResult run_fastcgi(const std::map<std::string, std::string>& process_env,
                          const std::string& path, const std::string& query) {
    static std::map<std::string, std::unique_ptr<FastcgiProcess>> processes;
    // The map is sorted, so equal environments give equal keys. The settings text is part of the
    // key because a running process keeps the settings it started with: rewriting dossierxml.ini
    // under the same WINDIR must lead to a new process.
    std::string key;
    for (const auto& [k, v] : process_env)
        key += k + "=" + v + '\n';
    try {
        key += read_file(process_env.at("WINDIR") + "/dossierxml.ini");
    } catch (const std::exception&) {
        // No settings file: the key is the environment alone.
    }
    auto& slot = processes[key];
    if (!slot || !slot->process().running())
        // A pool of two: the suites go through the supervisor and a worker's frozen settings,
        // without a worker's connection pair per request on every server for every key.
        slot = std::make_unique<FastcgiProcess>(DOSSIERXML_CGI_PATH, process_env,
                                                std::vector<std::string>{"--workers", "2"});
    auto params = request_params(path, query);
    // Settings and data sources come from the process environment only: these must be ignored.
    params["WINDIR"] = "/nonexistent/settings";
    params["ODBCSYSINI"] = "/nonexistent/odbc";
    return slot->request(params);
}

}  // namespace

// Returns the command line that starts a copy of the program without root rights. The directory is
// opened to other users so that the unprivileged account can enter it and execute the copy.
std::vector<std::string> unprivileged_program(const TempDir& dir) {
    const std::string copy = dir.path() + "/dossierxml.cgi";
    run_shell("chmod 755 '" + dir.path() + "' && cp '" DOSSIERXML_CGI_PATH "' '" + copy + "'");
    // Only root can switch user here; any other user runs the copy directly.
    if (geteuid() != 0)
        return {copy};
    return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", copy};
}

ProcessResult run_cgi(EngineWorld& world, const std::string& path, const std::string& query,
                      Sources sources, const std::map<std::string, std::string>& extra_env) {
    std::map<std::string, std::string> env = {
        {"ODBCSYSINI", world.odbc_dirs.at(sources)},
        {"WINDIR", world.settings_dir},
    };
    // Assignment lets the caller replace even ODBCSYSINI and WINDIR. In FastCGI mode these values
    // belong to the process environment, so a new combination starts another process.
    for (const auto& [k, v] : extra_env)
        env[k] = v;
    ProcessResult result;
    if (fastcgi_mode()) {
        result = run_fastcgi(env, path, query);
    } else {
        // merge keeps keys that are already present, so a REQUEST_METHOD of POST in extra_env wins
        // over the GET given here.
        env.merge(std::map<std::string, std::string>{{"GATEWAY_INTERFACE", "CGI/1.1"},
                                                     {"REQUEST_METHOD", "GET"},
                                                     {"PATH_INFO", path},
                                                     {"QUERY_STRING", query}});
        result = run_process({DOSSIERXML_CGI_PATH}, env);
        // A sanitizer build stops the program with this code at its first report.
        constexpr int kSanitizerReport = 86;
        EXPECT_NE(result.exit_code, kSanitizerReport)
            << "sanitizer report for " << path << "?" << query << ":\n"
            << result.err;
    }
    expect_valid_answer(path, query, result.out);
    return result;
}

void expect_valid_answer(const std::string& path, const std::string& query,
                         const std::string& output) {
    const std::size_t header_end = output.find("\r\n\r\n");
    if (header_end == std::string::npos)
        return;
    // The added line breaks let each search match a whole header line, including the first and the
    // last. Status must come first, while Content-Type may stand anywhere.
    const std::string head = "\r\n" + output.substr(0, header_end) + "\r\n";
    const bool ok_status = head.rfind("\r\nStatus: 200 OK\r\n", 0) == 0;
    const bool xml_type = head.find("\r\nContent-Type: text/xml\r\n") != std::string::npos;
    // Error pages and other content types have no schema, so they pass unchecked.
    if (!ok_status || !xml_type)
        return;

    std::string lower_path = path;
    for (char& c : lower_path) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // Only ASCII letters are folded: "/LISTAR" is checked as a listing, but "/listar/" as a
    // document.
    const bool listing = lower_path == "/listar";
    const XmlSchema& schema = listing ? listing_schema() : document_schema();
    const std::vector<std::string> problems =
        schema.validate_cp1252(std::string_view(output).substr(header_end + 4));
    if (problems.empty())
        return;
    std::string text;
    for (const auto& problem : problems)
        text += "\n  " + problem;
    ADD_FAILURE() << "the answer to " << path << "?" << query << " does not follow "
                  << (listing ? "docs/xsd/listing.xsd" : "docs/xsd/document.xsd") << ":" << text;
}

std::string cgi_answer_text(const std::string& body, const std::string& status,
                            const std::string& content_type) {
    const std::string bytes = utf8_to_cp1252(body);
    std::string out = "Status: " + status + "\r\nContent-Type: " + content_type + "\r\n";
    // The length counts bytes after conversion, so "é" counts as one although it takes two in
    // UTF-8. An empty body has no Content-Length line.
    if (!bytes.empty())
        out += "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
    return out + "Content:\r\n\r\n" + bytes;
}

std::string cgi_answer(const std::vector<std::string>& lines, const std::string& status,
                       const std::string& content_type) {
    std::string body;
    // The last line gets its line break too: "<Root>" and "</Root>" give 8 + 9 = 17 bytes.
    for (const auto& line : lines)
        body += line + "\r\n";
    return cgi_answer_text(body, status, content_type);
}

std::string error_page(const std::string& message, const std::string& path) {
    // The message and path go in unescaped, and the page ends without a line break, which is why
    // it bypasses cgi_answer.
    return cgi_answer_text("<html><body><h1>Internal Application Error</h1>\r\n<p>" + message +
                               "\r\n<p><hr width=\"100%\"><i>" + path + "</i></body></html>",
                           "500 Internal Server Error");
}

}  // namespace dossierxml::testing
