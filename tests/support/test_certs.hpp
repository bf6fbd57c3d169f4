// TLS certificates for the HTTPS stand-in services: a test certificate authority, a server
// certificate for "localhost" and 127.0.0.1, and a second server certificate for another host
// name ("other.example"), both signed by that authority. Made with the openssl command-line tool.
#pragma once

#include <string>

namespace dossierxml::test_support {

// Paths of the PEM files of one set of test certificates.
struct TestCerts {
    std::string dir;
    std::string ca_cert;      // the test authority; trust it through HttpLimits::ca_file
    std::string server_cert;  // for DNS "localhost" and IP 127.0.0.1
    std::string server_key;
    std::string other_cert;  // for DNS "other.example" only
    std::string other_key;
};

// Creates the authority and both server certificates in the existing directory `dir`.
// Throws std::runtime_error when an openssl command fails.
TestCerts make_test_certs(const std::string& dir);

// The certificates of this test process: made on first use, in a temporary directory that is
// removed when the process exits. Throws std::runtime_error as make_test_certs.
const TestCerts& test_certs();

}  // namespace dossierxml::test_support
