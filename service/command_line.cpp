/*
 * Runs the commands that print something and end: help, version, the self-check and the check of
 * one dossier. run_command picks one by the mode of the parsed command line and returns the
 * program's exit code, with failures that escape a command turned into code 2. The help text is
 * put together at run time from the settings table and the paths in force, so it follows them. Two
 * further functions answer a wrong command line and a start that asked for nothing; they write to
 * the error stream.
 */
#include "service/command_line.hpp"

#include <cstdio>
#include <exception>

#include "config/setting_table.hpp"
#include "config/settings.hpp"
#include "db/data_source.hpp"
#include "db/odbc.hpp"
#include "outbound/outbound_api.hpp"
#include "pool/program_image.hpp"
#include "self_check/self_check.hpp"

namespace dossierxml {
namespace {

// The options of the usage text, one line each; other modes of the program add theirs here.
const char* const option_lines[] = {
    "  -h, --help          this text",
    "  --version           the program's version and build stamp (time and id, which its",
    "                      library must share), and the versions of the libraries it uses",
    "  --check             check the settings, both data sources, every table and column the",
    "                      answers read, the outside-service library and the web server",
    "                      connections the open-files limit leaves room for; one line per",
    "                      check, exit 0 when all pass, 2 when any fails",
    "  --check --services  the same, and ask both outside services at their paths (TLS",
    "                      verified, time limits applied, no credentials sent): each must answer",
    "                      as that kind of service does (XML, or a 401 challenge)",
    "  --check --document CODE",
    "                      make the outside calls of dossier CODE's document with its broker's",
    "                      credentials; per service: address, status, milliseconds, bytes and",
    "                      the expected parts found; exit 2 when one answered without any",
    "  --fastcgi ADDRESS   persistent mode: listen on ADDRESS (127.0.0.1:9000, [::1]:9000 or a",
    "                      socket path such as /run/dossierxml/fastcgi.sock) and answer FastCGI",
    "                      requests with a pool of worker processes until SIGTERM or SIGINT",
    "                      (exit 0; SIGHUP reloads the settings, SIGUSR1 and SIGUSR2 are",
    "                      ignored; SIGQUIT is no graceful stop: left as found, it ends the",
    "                      process at once, or nothing where it was started ignored);",
    "                      exit 1 when the address cannot be listened on, exit 2 when the",
    "                      settings file cannot be read or a setting does not read",
    nullptr,  // --workers, whose limits and default are the setting's: see print_workers_lines
    "  --allow-root        serve as root; started as root, a persistent run (--fastcgi, or a",
    "                      socket on standard input) otherwise switches to the account of the",
    "                      setting User (section FastCGI) after binding, or refuses to start",
    "                      (exit 2)",
};

// The lines of --workers, from the table's line of the setting Workers.
void print_workers_lines(std::ostream& out) {
    // Limits and default come from the declaration, so a change in the settings table reaches the
    // help text without an edit here.
    const SettingDeclaration& workers = declaration(Setting::Workers);
    out << "  --workers N         the pool's size, " << workers.min << " to " << workers.max
        << ", in place of the setting Workers\n"
        << "                      (default " << workers.default_text
        << ") at the start and at every reload; every persistent run is\n"
        << "                      a pool, --workers 1 a pool of one worker\n";
}

// Shared by the full help and by nothing_asked, which shows just these two lines and a hint.
void print_usage_line(std::ostream& out) {
    out << "Usage: dossierxml.cgi [OPTION]\n"
           "       dossierxml.cgi --fastcgi ADDRESS [--workers N] [--allow-root]\n";
}

void print_help(std::ostream& out) {
    print_usage_line(out);
    out << "Publishes customs clearance dossiers as XML. Run by a web server as a CGI program\n"
           "(GATEWAY_INTERFACE or REQUEST_METHOD set), it answers one request: /listar with the\n"
           "dossier listing, any other path with one dossier document. Started by a FastCGI\n"
           "process manager (standard input a listening socket: lighttpd's bin-path, spawn-fcgi,\n"
           "the systemd socket unit) or with --fastcgi, it serves FastCGI requests one after\n"
           "another, keeping its database connections open. It reads its settings when it starts\n"
           "and again on SIGHUP, never during a request; the data sources when a connection\n"
           "opens, so reload it after changing them (new workers open new connections).\n\n"
           "Options (from a shell):\n";
    for (const char* line : option_lines) {
        // The null entry marks where the computed --workers lines belong. It must be tested before
        // printing, since streaming a null char pointer is undefined behaviour.
        if (line == nullptr)
            print_workers_lines(out);
        else
            out << line << '\n';
    }
    // The same call gives check_settings its path, so the file named here is the one --check
    // examines when run in the same environment.
    out << "\nSettings file: " << settings_path("")
        << "\n  named after the program (a program renamed to dossierxml.v2.cgi reads\n"
           "  dossierxml.v2.ini), in the folder named by WINDIR, else /etc/dossierxml.\n"
           "Data sources: DUA (dossiers) and ADUANA (customs reference), defined in "
        << odbc_ini_dir()
        << "/odbc.ini\n"
           "  (the folder named by ODBCSYSINI, else /etc).\n"
           "Outside-service library: libdossierxml_outbound.so in ../dossierxml from the\n"
           "  program's folder (lib/dossierxml beside lib/cgi-bin), loaded only when needed.\n\n"
           "Exit codes: 0 done; 1 the FastCGI socket could not be opened, a pool\n"
           "  stopped after five workers in a row died at their start, or a CGI answer could not\n"
           "  be written; 2 a check failed, a usage error, or a persistent start refused (a\n"
           "  settings file that cannot be read, a setting that does not read, root without\n"
           "  "
        << setting_name(Setting::FastCgiUser)
        << " nor --allow-root).\n"
           "Manual: man 8 dossierxml.cgi\n";
}

// "unixODBC 2.3 (ODBC 3.52)" from the driver manager's "03.52.0002.0003".
std::string driver_manager_version() {
    // No data source is named here: SQL_DM_VER is a question the driver manager answers itself, so
    // the version can be told without a working database.
    try {
        Environment environment;
        Connection connection(environment);
        const std::string text = connection.info_text(SQL_DM_VER);
        int odbc_major = 0, odbc_minor = 0, major = 0, minor = 0;
        // The first pair is the ODBC version, the second the driver manager's own:
        // "03.52.0002.0003" reads as 3, 52, 2 and 3. %d reads decimal and drops the leading zeros,
        // where %i would take them as octal and stop at an 8 or 9. A text without four numbers is
        // shown as it came.
        if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &odbc_major, &odbc_minor, &major, &minor) != 4)
            return "unixODBC " + text;
        return "unixODBC " + std::to_string(major) + "." + std::to_string(minor) + " (ODBC " +
               std::to_string(odbc_major) + "." + std::to_string(odbc_minor) + ")";
    } catch (const std::exception& e) {
        // The failure becomes part of the line, so --version still goes on to the libraries.
        return std::string("unixODBC, version unknown (") + e.what() + ")";
    }
}

void print_version(std::ostream& out) {
    out << version_line(program_version(), program_build_stamp()) << '\n'
        << driver_manager_version() << '\n';
    // The outside-service library may fail to load. Its own try keeps that to one line of text,
    // after the versions already printed, and --version still exits 0.
    try {
        out << outbound_api().library_versions() << '\n';
    } catch (const std::exception& e) {
        out << "outside-service library: " << e.what() << '\n';
    }
}

}  // namespace

// Returns the exit code as well as printing, so a caller can report the error and end in one
// return statement.
int usage_error(std::ostream& err, const std::string& what) {
    err << "dossierxml.cgi: " << what << "\nTry 'dossierxml.cgi --help'.\n";
    return 2;
}

// A start without a request or an option counts as a usage error: the text goes to the error
// stream, not to standard output, and the exit code is 2.
int nothing_asked(std::ostream& err) {
    print_usage_line(err);
    err << "Run by a web server as a CGI program, or started as a FastCGI process.\n"
           "Try 'dossierxml.cgi --help'.\n";
    return 2;
}

// Help and version return 0 once printed, whatever the version lines say about a library; the two
// checks return the code of their own report.
int run_command(const RunDescription& run, std::ostream& out, std::ostream& err) {
    using Mode = RunDescription::Mode;
    try {
        switch (run.mode) {
            case Mode::Help:
                print_help(out);
                return 0;
            case Mode::Version:
                print_version(out);
                return 0;
            case Mode::Check:
                return run_self_check(out, run.check_services);
            case Mode::DocumentCheck:
                return run_document_check(out, run.dossier);
            // A mode with no case above is reported as a usage error, so it cannot end as a silent
            // success.
            default:
                return usage_error(err, "not a command");
        }
    } catch (const std::exception& e) {
        // An exception that escapes a command gives 2, the same code as a failed check, so a
        // script that tests for 0 sees both. Output printed before it stays printed.
        err << "dossierxml.cgi: " << e.what() << '\n';
        return 2;
    }
}

}  // namespace dossierxml
