#include "service/web_module.hpp"

#include "db/data_source.hpp"
#include "service/diagnostics.hpp"
#include "service/settings.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

void connect_quietly(Connection& connection, const std::string& dsn,
                     const DatabaseTimeLimits& limits) {
    try {
        connection.connect(dsn, own_setting(dsn, "User"), own_setting(dsn, "Password"), limits);
    } catch (const std::exception& e) {
        // The closed connection is the whole answer: the check before dispatch gives it. Only
        // the operator's log, when enabled, learns the cause.
        log_failure("connecting data source " + dsn +
                    " failed: " + connect_failure_text(dsn, e.what()));
    }
}

}  // namespace

Action choose_action(std::string_view path) {
    return equals_ignoring_ascii_case(path, "/listar") ? Action::Listado : Action::Datos;
}

TWebModule1::TWebModule1()
    : base(environment_), cons(base), cons1(base), BaseDNA(environment_), consDNA(BaseDNA) {}

TWebModule1::~TWebModule1() = default;

void TWebModule1::WebModuleCreate() {
    const DatabaseTimeLimits limits = database_time_limits();
    connect_quietly(base, "DUA", limits);
    // Without "DUA" the answer is already decided (the check before dispatch names it first):
    // a second failing connect would only make the request wait longer.
    if (base.connected())
        connect_quietly(BaseDNA, "ADUANA", limits);
}

void TWebModule1::WebModuleBeforeDispatch(const CgiRequest&, CgiResponse& Response, bool& Handled) {
    if (!base.connected()) {
        Response.set_text("No conecto a Base de Datos DUA. ");
        Handled = true;
    } else if (!BaseDNA.connected()) {
        Response.set_text("No conecto a Base de Datos Aduana. ");
        Handled = true;
    } else {
        Handled = false;
    }
}

void TWebModule1::dispatch(const CgiRequest& Request, CgiResponse& Response) {
    bool handled = false;
    WebModuleBeforeDispatch(Request, Response, handled);
    if (handled)
        return;
    handled = true;
    try {
        if (choose_action(Request.path()) == Action::Listado) {
            WebModule1ListadoAction(Request, Response, handled);
        } else {
            WebModule1DatosAction(Request, Response, handled);
        }
    } catch (const std::exception& e) {
        // The diagnostic line names the request already.
        log_failure(std::string("the request failed: ") + e.what());
        set_error_page(Response, e.what(), Request.path());
    }
}

}  // namespace dossierxml
