/*
 * Makes throwaway TLS keys and certificates by running openssl through the shell: first a
 * self-signed authority, then two server certificates signed with its key, so the authority must
 * come first. A failing command throws and ends the sequence. The set shared by the process lives
 * in a static holder, which makes its temporary directory on first use and deletes it on
 * destruction.
 */
#include "tests/support/test_certs.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace dossierxml::test_support {
namespace {

// Keeps the shell from splitting or expanding the path, which must not contain a single quote
// itself, as that would end the quoting.
std::string shell_quoted(const std::string& path) {
    return "'" + path + "'";
}

void run(const std::string& command) {
    // The output is discarded, so the exception carries the command text instead.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("test certificates: command failed: " + command);
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("test certificates: cannot write " + path);
}

// A server key and a certificate for `names` (subjectAltName entries) signed by the test CA.
void make_server_cert(const TestCerts& certs, const std::string& stem, const std::string& cn,
                      const std::string& names) {
    const std::string base = certs.dir + "/" + stem;
    // The extensions go through a file because `openssl x509 -req` does not by default copy those
    // of a request into the certificate.
    write_file(base + ".ext", "subjectAltName=" + names +
                                  "\nbasicConstraints=CA:FALSE\n"
                                  "keyUsage=digitalSignature,keyEncipherment\n"
                                  "extendedKeyUsage=serverAuth\n");
    // With -nodes the key is written unencrypted, so a server can load it without a passphrase.
    run("openssl req -newkey rsa:2048 -nodes -keyout " + shell_quoted(base + ".key") + " -out " +
        shell_quoted(base + ".csr") + " -subj '/CN=" + cn + "'");
    run("openssl x509 -req -in " + shell_quoted(base + ".csr") + " -CA " +
        shell_quoted(certs.ca_cert) + " -CAkey " + shell_quoted(certs.dir + "/ca.key") +
        " -CAcreateserial -out " + shell_quoted(base + ".crt") + " -days 825 -extfile " +
        shell_quoted(base + ".ext"));
}

}  // namespace

TestCerts make_test_certs(const std::string& dir) {
    TestCerts certs;
    certs.dir = dir;
    certs.ca_cert = dir + "/ca.crt";
    certs.server_cert = dir + "/server.crt";
    certs.server_key = dir + "/server.key";
    certs.other_cert = dir + "/other.crt";
    certs.other_key = dir + "/other.key";

    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + shell_quoted(dir + "/ca.key") +
        " -out " + shell_quoted(certs.ca_cert) +
        " -days 3650 -subj '/CN=Test CA'"
        " -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    make_server_cert(certs, "server", "localhost", "DNS:localhost,IP:127.0.0.1");
    make_server_cert(certs, "other", "other.example", "DNS:other.example");
    return certs;
}

const TestCerts& test_certs() {
    // Made once per process (thread-safe static initialisation; retried if it threw).
    struct Holder {
        TestCerts certs;
        Holder() {
            char pattern[] = "/tmp/dossierxml-certs-XXXXXX";
            // mkdtemp() replaces the X's in place, so the pattern must be a writable array;
            // afterwards it holds the directory's name.
            if (::mkdtemp(pattern) == nullptr) {
                throw std::runtime_error("test certificates: cannot create a temporary directory");
            }
            try {
                certs = make_test_certs(pattern);
            } catch (...) {
                std::error_code ignored;
                // The error_code overload reports failure without throwing, so the original
                // exception is the one that goes on. ~Holder() does not run after a throwing
                // constructor, hence the removal here.
                std::filesystem::remove_all(pattern, ignored);
                throw;
            }
        }
        ~Holder() {
            std::error_code ignored;
            std::filesystem::remove_all(certs.dir, ignored);
        }
    };
    static const Holder holder;
    return holder.certs;
}

}  // namespace dossierxml::test_support
