#include "outbound/ca_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings.hpp"
#include "outbound/http.hpp"
#include "outbound/outbound_api.hpp"
#include "tests/support/process.hpp"
#include "tests/support/standin_answers.hpp"
#include "tests/support/standin_server.hpp"
#include "tests/support/test_certs.hpp"

namespace dossierxml {
namespace {

// A CAFile replaced under the same name is read again at the next reload of the settings, by a
// process that keeps the outside-service library loaded; until then the store built from it
// stays (it is built once per process, not per connection).
TEST(ProcessCaStore, AReloadReadsAReplacedCaFileAgain) {
    const testing::TempDir dir;
    const char* old_windir = std::getenv("WINDIR");
    const std::string kept_windir = old_windir == nullptr ? "" : old_windir;
    ::setenv("WINDIR", dir.path().c_str(), 1);
    test_support::StandinServer history(test_support::test_certs().server_cert,
                                        test_support::test_certs().server_key);
    history.set_answer(testing::kHistoryPath, {401, "text/plain", "no"});
    const std::string ca_file = dir.path() + "/ca.pem";
    std::filesystem::copy_file(test_support::test_certs().ca_cert, ca_file);
    // A new connection for every call, so that each one checks the certificate.
    testing::write_file(settings_path(""), "[Services]\nHistoryUrl=" + history.base_url() +
                                               "\nCAFile=" + ca_file + "\nKeepAlive=0\n");
    const auto ask = [] {
        return dossierxml_outbound_api()->customs_history(1, 2019, 451, "user", "pw").http_status;
    };
    freeze_settings();
    EXPECT_EQ(ask(), 401);

    // Another authority in the file's place, which did not sign the service's certificate.
    const testing::TempDir other;
    const test_support::TestCerts others = test_support::make_test_certs(other.path());
    std::filesystem::copy_file(others.ca_cert, ca_file,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(ask(), 401) << "the store read at the last reload stays until the next";
    freeze_settings();
    EXPECT_THROW(ask(), HttpError);

    thaw_settings();
    if (old_windir == nullptr)
        ::unsetenv("WINDIR");
    else
        ::setenv("WINDIR", kept_windir.c_str(), 1);
}

}  // namespace
}  // namespace dossierxml
