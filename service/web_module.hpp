// The web module: everything one request needs, created afresh for every request. It uses the two
// database connections (kept by ModuleConnections, which a persistent process keeps open from one
// request to the next) and owns the three query objects and the per-request fields that the
// dossier document and its lookups share, so that nothing of one request can reach the next.
// Its handlers and lookups are defined beside the code of their subject (dossier/, clients/).
#pragma once

#include <cstdint>
#include <string>

#include "db/odbc.hpp"
#include "service/cgi.hpp"
#include "util/line_list.hpp"

namespace dossierxml {

enum class Action { Listado, Datos };

// The action for a request path: "/listar" in any letter case is the listing; every other path,
// "/" and the empty path included, is the dossier document.
Action choose_action(std::string_view path);

// The ODBC environment and the two database connections "DUA" and "ADUANA". A CGI process makes
// one for its only request; a persistent process keeps one for its whole life.
class ModuleConnections {
  public:
    // Throws OdbcError when the driver manager gives no environment or connection handle.
    // Connects nothing yet.
    ModuleConnections();

    // Connects each connection that is closed or no longer usable (see Connection::usable) with
    // the credentials of the settings. A failure leaves that connection closed and is otherwise
    // dropped; the next call tries again. No query may be open on them. Never throws.
    void connect();

    // True when the last connect() kept an open connection from an earlier request.
    bool kept_any() const { return kept_any_; }
    // True when an open connection is no longer usable (it broke during the request).
    bool any_broken() const;
    // True when a statement of the request being served ran out of time.
    bool timed_out() const { return timed_out_; }

  private:
    friend class TWebModule1;
    bool kept_any_ = false;
    bool timed_out_ = false;
    Environment environment_;
    Connection base;
    Connection BaseDNA;
};

class TWebModule1 {
  public:
    // Creates the components on `connections`, which must outlive the module.
    explicit TWebModule1(ModuleConnections& connections);
    ~TWebModule1();
    TWebModule1(const TWebModule1&) = delete;
    TWebModule1& operator=(const TWebModule1&) = delete;

    // Connects both databases (ModuleConnections::connect) with the credentials and time limits
    // of the settings, unless they are open and usable. Never throws.
    void WebModuleCreate();

    // Answers with the connection-failure text, setting Handled, when a connection is closed.
    void WebModuleBeforeDispatch(const CgiRequest& Request, CgiResponse& Response, bool& Handled);

    // The two actions. They fill Response and throw on failure.
    void WebModule1ListadoAction(const CgiRequest& Request, CgiResponse& Response, bool& Handled);
    void WebModule1DatosAction(const CgiRequest& Request, CgiResponse& Response, bool& Handled);

    // Runs the whole dispatch for `Request`: the check before dispatch, then the action for the
    // path; a failing action becomes the application error page.
    void dispatch(const CgiRequest& Request, CgiResponse& Response);

  private:
    // What the document's detail sections need from its header.
    struct DossierKeys {
        std::int32_t cod = 0;
        std::string sdua;
        std::string sano;
    };
    // Header elements of the dossier row that `cons` stands on, from "<TipoRegistro>" to
    // "<Canal>".
    DossierKeys write_dossier_header(LineList& l);
    // Invoices, containers, package kinds, taxes, tariff lines, stock movements and "<Status>".
    void write_dossier_details(LineList& l, const DossierKeys& keys);

    // Reference lookups of the dossier document; each gives its default when no row matches.
    std::int32_t doy_pais(std::int32_t cod, const std::string& campo);
    void datos_proveedor(std::int32_t cp, std::string& nombre, std::int32_t& pais);
    std::int32_t doy_cod_depo(const std::string& nombre);
    std::string doy_Transporte(std::int32_t cod);
    std::string doy_TipoDespacho(std::int32_t cod);
    void Cargo_user_Pass(std::int32_t cod);

    // Outbound lookups (customs history, tax payment stubs).
    void Datos_Hist(std::int32_t aduana, std::int32_t ano, std::int32_t dua);
    void cargo_impuestos(const std::string& dua, const std::string& ano, LineList& l);

    ModuleConnections& connections_;
    Connection& base;
    Query cons;
    Query cons1;
    Connection& BaseDNA;
    Query consDNA;

    std::string user_dna;
    std::string pass_dna;
    double cumplido = 0;
    std::string estado;
    std::string canal;
    std::int32_t status = 0;
};

}  // namespace dossierxml
