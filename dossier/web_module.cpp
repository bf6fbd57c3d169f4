#include "dossier/web_module.hpp"

#include "config/diagnostics.hpp"
#include "config/request_stage.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"
#include "db/data_source.hpp"
#include "util/strings.hpp"

namespace dossierxml {
namespace {

// Opens `connection` afresh (closing what is left of a broken one). A failure leaves it closed
// and is otherwise dropped.
void reopen_quietly(Connection& connection, const std::string& dsn,
                    const DatabaseTimeLimits& limits) {
    connection.disconnect();
    try {
        const DataSourceLogin login = data_source_login(dsn);
        connection.connect(dsn, login.user, login.password, limits);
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

ModuleConnections::ModuleConnections() : base(environment_), BaseDNA(environment_) {}

void ModuleConnections::connect() {
    timed_out_ = false;
    const bool kept_base = base.usable();
    const bool kept_dna = BaseDNA.usable();
    kept_any_ = kept_base || kept_dna;
    if (kept_base && kept_dna)
        return;
    // The settings are read only when a connection is to be opened.
    const DatabaseTimeLimits limits = database_time_limits();
    // A kept connection can look usable while its server is gone (nothing has failed on it yet).
    // Once either connection is to be opened again, both are, in the order of a fresh CGI run: the
    // answer then names the database a CGI run would name, "DUA" first.
    kept_any_ = false;
    reopen_quietly(base, "DUA", limits);
    // Without "DUA" the answer is already decided (the check before dispatch names it first):
    // a second failing connect would only make the request wait longer.
    if (base.connected())
        reopen_quietly(BaseDNA, "ADUANA", limits);
    else
        BaseDNA.disconnect();
}

bool ModuleConnections::any_broken() const {
    return (base.connected() && !base.usable()) || (BaseDNA.connected() && !BaseDNA.usable());
}

bool ModuleConnections::retry_on_new_connections(int status) const {
    // A connection kept from an earlier request may have broken in between (a database
    // restart) without anyone noticing until this request used it. A CGI run would have
    // connected afresh, so the request runs once more on connections opened again; the
    // service only reads, so running it twice changes nothing. A request that ran out of
    // time is not run again: that would only double its wait.
    return status == 500 && kept_any() && any_broken() && !timed_out();
}

void answer_dossier_request(const CgiRequest& Request, ModuleConnections& connections,
                            CgiResponse& Response) {
    for (int attempt = 1;; ++attempt) {
        Response = CgiResponse();
        // Everything that belongs to one request lives in this module and goes with it.
        TWebModule1 module(connections);
        module.WebModuleCreate();
        module.dispatch(Request, Response);
        if (attempt > 1 || !connections.retry_on_new_connections(Response.status_code))
            return;
        log_failure("a kept database connection was lost; answering " + Request.path() +
                    " again on a new one");
    }
}

TWebModule1::TWebModule1(ModuleConnections& connections)
    : connections_(connections),
      base(connections.base),
      cons(base),
      cons1(base),
      BaseDNA(connections.BaseDNA),
      consDNA(BaseDNA) {}

// On the paths that failed before ending their reads, the members end them: the queries close,
// then the read transactions roll back. No transaction outlives the request.
TWebModule1::~TWebModule1() = default;

void TWebModule1::end_reads_quietly() noexcept {
    cons.close();
    cons1.close();
    consDNA.close();
    base_reads_.reset();
    dna_reads_.reset();
}

void TWebModule1::end_reads() {
    cons.close();
    cons1.close();
    consDNA.close();
    std::exception_ptr first_failure;
    for (std::optional<ReadTransaction>* reads : {&base_reads_, &dna_reads_}) {
        try {
            if (*reads)
                (*reads)->done();
        } catch (...) {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
}

void TWebModule1::WebModuleCreate() {
    enter_stage(RequestStage::Connect);
    connections_.connect();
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
        // Each action reads one state of each database, and ends its reads itself once they are
        // done (end_reads); on a path that fails first, the module's end rolls them back.
        base_reads_.emplace(base);
        dna_reads_.emplace(BaseDNA);
        if (choose_action(Request.path()) == Action::Listado) {
            WebModule1ListadoAction(Request, Response, handled);
        } else {
            WebModule1DatosAction(Request, Response, handled);
        }
    } catch (const std::exception& e) {
        if (dynamic_cast<const QueryTimeoutError*>(&e) != nullptr)
            connections_.timed_out_ = true;
        // The diagnostic line names the request already.
        log_failure(std::string("the request failed: ") + e.what());
        set_error_page(Response, e.what(), Request.path());
    }
}

}  // namespace dossierxml
