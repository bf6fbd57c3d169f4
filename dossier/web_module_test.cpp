/*
 * Checks choose_action against paths for both actions: letter case must not matter, while a
 * trailing slash, a suffix or a missing leading slash selects Datos.
 */
#include "dossier/web_module.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

TEST(ChooseAction, OnlyTheListingPathInAnyCaseIsTheListing) {
    for (const char* path : {"/listar", "/LISTAR", "/Listar", "/lIsTaR"}) {
        EXPECT_EQ(choose_action(path), Action::Listado) << path;
    }
    for (const char* path : {"/listar/", "/listar2", "listar", "/", "", "/Datos", "/datos", "/x"}) {
        EXPECT_EQ(choose_action(path), Action::Datos) << path;
    }
}

}  // namespace
}  // namespace dossierxml
