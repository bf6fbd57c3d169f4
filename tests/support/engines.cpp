/*
 * Builds the shell command lines and odbc.ini text through which tests drive SQLite, PostgreSQL
 * and MariaDB behind one interface. make_engine picks the implementation by name; create_database
 * loads SQL files with the engine's own command-line client, and the DSN entries go to
 * write_data_sources for the ODBC driver manager. The two server engines learn their socket and
 * port from a folder named by an environment variable, then use the socket for command-line
 * clients and TCP for ODBC. Paths and names enter the shell text unescaped, so they must hold no
 * single quotes.
 */
#include "tests/support/engines.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/process.hpp"

namespace dossierxml::testing {
namespace {

// An unset variable and an empty one give the same empty string, so the constructors need a single
// empty() test.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The port read from a file is pasted into the middle of commands and DSN lines, where a trailing
// newline would split them: "5433\n" becomes "5433".
std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Each database is one file in dir_. With no server behind it, this engine keeps the base class
// defaults for the port and streaming methods.
class SqliteEngine : public Engine {
  public:
    explicit SqliteEngine(std::string dir) : dir_(std::move(dir)) {}
    std::string name() const override { return "sqlite"; }
    void create_database(const std::string& db, const std::vector<std::string>& files) override {
        const std::string path = file(db);
        run_shell("rm -f '" + path + "'");
        for (const auto& f : files)
            run_shell("sqlite3 -bail '" + path + "' < '" + f + "'");
        // With an empty file list no sqlite3 has run, so nothing exists yet. An empty file is a
        // valid empty database, and the DSN's NoCreat=1 needs the file to be there.
        run_shell("touch '" + path + "'");
    }
    std::string dsn_entry(const std::string& db) const override {
        return "Driver=SQLite3\nDatabase=" + file(db) + "\nNoCreat=1\n";
    }
    std::string unreachable_dsn_entry() const override {
        return "Driver=SQLite3\nDatabase=" + dir_ + "/missing/none.db\nNoCreat=1\n";
    }
    // The whole file is the lock: an exclusive transaction keeps every other connection out.
    std::string hold_lock_command(const std::string& db, const std::string&,
                                  const std::string& ready_file) const override {
        // The doubled backslashes leave \n for the shell's printf to turn into line ends. The
        // touch comes after BEGIN EXCLUSIVE, so the ready file does not appear while that
        // statement is still waiting; the sleep then keeps the client, and with it the
        // transaction, alive.
        return "printf 'BEGIN EXCLUSIVE;\\n.system touch " + ready_file +
               "\\n.system sleep 60\\n' | sqlite3 '" + file(db) + "'";
    }

    std::string client_command(const std::string& db) const override {
        return "sqlite3 -bail -cmd '.timeout 20000' '" + file(db) + "'";
    }

  private:
    std::string file(const std::string& db) const { return dir_ + "/" + db + ".db"; }
    std::string dir_;
};

class PostgresEngine : public Engine {
  public:
    PostgresEngine() {
        const std::string dir = env("DOSSIERXML_PG_DIR");
        if (dir.empty())
            throw std::runtime_error("DOSSIERXML_PG_DIR is not set");
        // psql takes a -h value that starts with a slash as the folder of the Unix socket, and the
        // port selects the socket file in it. That is why the commands pass -p as well.
        socket_ = dir + "/sock";
        port_ = trim_line(read_file(dir + "/port"));
    }
    std::string name() const override { return "postgresql"; }
    void create_database(const std::string& db, const std::vector<std::string>& files) override {
        // Connects to the postgres database because a database cannot be dropped or created from
        // within itself. The two statements need separate -c options: in one string they would
        // share a transaction, which PostgreSQL refuses for both of them.
        psql("postgres", "-c 'DROP DATABASE IF EXISTS " + db + "' -c 'CREATE DATABASE " + db + "'");
        for (const auto& f : files)
            psql(db, "-f '" + f + "'");
    }
    std::string dsn_entry(const std::string& db) const override {
        return "Driver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" + port_ +
               "\nDatabase=" + db + "\nUsername=postgres\nPassword=\nSSLMode=disable\n";
    }
    std::string unreachable_dsn_entry() const override {
        return "Driver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=1\nDatabase=none\n"
               "Username=postgres\nSSLMode=disable\n";
    }
    // Differs from dsn_entry in the port alone, so a test can place a relay between the driver and
    // the port that server_port gives.
    std::string dsn_entry_on_port(const std::string& db, int port) const override {
        return "Driver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" + std::to_string(port) +
               "\nDatabase=" + db + "\nUsername=postgres\nPassword=\nSSLMode=disable\n";
    }
    int server_port() const override { return std::stoi(port_); }
    // Makes the driver read through a cursor, 100 rows per fetch.
    std::string streaming_dsn_options() const override { return "UseDeclareFetch=1\nFetch=100\n"; }
    std::string hold_lock_command(const std::string& db, const std::string& table,
                                  const std::string& ready_file) const override {
        // The lock lasts until its transaction ends, hence the BEGIN; ACCESS EXCLUSIVE is the mode
        // that blocks even a plain SELECT. Four backslashes here become two for printf and one for
        // psql, whose \! runs a shell command.
        return "printf 'BEGIN;\\nLOCK TABLE " + table +
               " IN ACCESS EXCLUSIVE MODE;\\n\\\\! touch " + ready_file +
               "\\n\\\\! sleep 60\\n' | psql -X -q -h '" + socket_ + "' -p " + port_ +
               " -U postgres -d " + db;
    }

    std::string client_command(const std::string& db) const override {
        return "psql -X -q -v ON_ERROR_STOP=1 -h '" + socket_ + "' -p " + port_ +
               " -U postgres -d " + db;
    }

  private:
    void psql(const std::string& db, const std::string& args) {
        // ON_ERROR_STOP makes psql stop a script at its first failed statement and exit with an
        // error status; by default it would carry on. -X keeps a personal psqlrc from changing the
        // outcome.
        run_shell("psql -X -q -v ON_ERROR_STOP=1 -h '" + socket_ + "' -p " + port_ +
                  " -U postgres -d " + db + " " + args);
    }
    std::string socket_;
    std::string port_;
};

// A database on the throwaway server of tests/scripts/mariadb.sh, reached over TCP as root.
class MariaDbEngine : public Engine {
  public:
    MariaDbEngine() {
        const std::string dir = env("DOSSIERXML_MARIADB_DIR");
        if (dir.empty())
            throw std::runtime_error("DOSSIERXML_MARIADB_DIR is not set");
        // Unlike the PostgreSQL folder of the same name, this is the socket file itself, as
        // --socket expects.
        socket_ = dir + "/sock";
        port_ = trim_line(read_file(dir + "/port"));
    }
    std::string name() const override { return "mariadb"; }
    void create_database(const std::string& db, const std::vector<std::string>& files) override {
        // No database is named on the command line, since it may not exist yet. The binary
        // collation keeps letters that differ in case or accent distinct in comparisons.
        client("-e 'DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
               " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin'");
        for (const auto& f : files)
            client(db + " < '" + f + "'");
    }
    // The client character set must be utf8mb4 for accented text to come back whole.
    std::string dsn_entry(const std::string& db) const override {
        return "Driver=MariaDB Unicode\nServer=127.0.0.1\nPort=" + port_ + "\nDatabase=" + db +
               "\nUser=root\nPassword=\nCharset=utf8mb4\n";
    }
    std::string unreachable_dsn_entry() const override {
        return "Driver=MariaDB Unicode\nServer=127.0.0.1\nPort=1\nDatabase=none\nUser=root\n"
               "Charset=utf8mb4\n";
    }
    std::string dsn_entry_on_port(const std::string& db, int port) const override {
        return "Driver=MariaDB Unicode\nServer=127.0.0.1\nPort=" + std::to_string(port) +
               "\nDatabase=" + db + "\nUser=root\nPassword=\nCharset=utf8mb4\n";
    }
    int server_port() const override { return std::stoi(port_); }
    // The driver's "no cache" option: rows come from the server as they are fetched.
    std::string streaming_dsn_options() const override { return "Option=1048576\n"; }
    std::string hold_lock_command(const std::string& db, const std::string& table,
                                  const std::string& ready_file) const override {
        // The table lock belongs to the session, so it needs no transaction and ends when the
        // client does.
        return "printf 'LOCK TABLES " + table + " WRITE;\\nsystem touch " + ready_file +
               "\\nsystem sleep 60\\n' | mariadb --no-defaults --batch --socket='" + socket_ +
               "' --user=root " + db;
    }

    std::string client_command(const std::string& db) const override {
        return "mariadb --no-defaults --batch --default-character-set=utf8mb4 --socket='" +
               socket_ + "' --user=root " + db;
    }

  private:
    void client(const std::string& args) {
        // --no-defaults has to be the first option to be honoured. The arguments end the line so
        // that they can be options or a database name with a redirection.
        run_shell("mariadb --no-defaults --batch --default-character-set=utf8mb4 --socket='" +
                  socket_ + "' --user=root " + args);
    }
    std::string socket_;
    std::string port_;
};

}  // namespace

std::string source_dir() {
    return DOSSIERXML_SOURCE_DIR;
}

// Folder names under schema must equal what name() returns: "dua" on SQLite gives
// schema/sqlite/dua.sql.
std::string Engine::schema_file(const std::string& kind) const {
    return source_dir() + "/schema/" + name() + "/" + kind + ".sql";
}

// Names match exactly. Only SQLite uses `work_dir`; the server engines read their own folder in
// their constructors, which throw when its variable is unset.
std::unique_ptr<Engine> make_engine(const std::string& name, const std::string& work_dir) {
    if (name == "sqlite")
        return std::make_unique<SqliteEngine>(work_dir);
    if (name == "postgresql")
        return std::make_unique<PostgresEngine>();
    if (name == "mariadb")
        return std::make_unique<MariaDbEngine>();
    throw std::runtime_error("unknown engine " + name);
}

// The section names in odbcinst.ini must equal the Driver= values of the DSN entries, so a new
// engine needs a section here too. The map's keys become the data source names.
void write_data_sources(const std::string& dir, const std::map<std::string, std::string>& dsns) {
    write_file(dir + "/odbcinst.ini",
               "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n\n"
               "[PostgreSQL Unicode]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n\n"
               "[MariaDB Unicode]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so\n");
    std::string ini;
    for (const auto& [name, entry] : dsns)
        ini += "[" + name + "]\n" + entry + "\n";
    write_file(dir + "/odbc.ini", ini);
}

const std::string& in_process_odbc_dir() {
    // Being static, the folder is made at the first call and lasts until the process exits. Call
    // this before the first ODBC handle, so that the driver manager finds the variable set.
    static const TempDir dir;
    setenv("ODBCSYSINI", dir.path().c_str(), 1);
    return dir.path();
}

}  // namespace dossierxml::testing
