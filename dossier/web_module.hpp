// The web module: everything one request needs, created afresh for every request. It uses the two
// database connections (kept by ModuleConnections, which a persistent process keeps open from one
// request to the next) and owns the three query objects and the per-request fields that the
// dossier document and its lookups share, so that nothing of one request can reach the next.
// Its handlers and lookups are defined beside it: listing.cpp, document*.cpp, lookups.cpp and
// outbound_lookups.cpp (the calls into the outside-service library).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/odbc.hpp"
#include "dossier/web_request.hpp"
#include "outbound/outbound_api.hpp"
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

    // Keeps both connections when both are open and usable (see Connection::usable); otherwise
    // opens both afresh with the credentials of the settings, "DUA" first and "ADUANA" only when
    // "DUA" connected, as a CGI run does. A failure leaves that connection closed and is otherwise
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

    // What the document of dossier `cod` asks the outside services, for the operator's check:
    // the declaration and the broker's credentials as the document reads them (`numbered`
    // false: no numbering date, so no history call and an empty year for the stubs). nullopt
    // when there is no such dossier. The connections must be open; throws OdbcError (or a
    // conversion failure) as the document does.
    struct DocumentCalls {
        DeclarationCalls calls;
        bool numbered = false;
    };
    std::optional<DocumentCalls> document_calls(std::int32_t cod);

    // Runs the whole dispatch for `Request`: the check before dispatch, then the action for the
    // path; a failing action becomes the application error page.
    void dispatch(const CgiRequest& Request, CgiResponse& Response);

  private:
    // The broker's credentials for the outside services; empty when the dossier has none.
    struct Credentials {
        std::string user;
        std::string password;
    };
    // What the customs history lookup found: `status` is the service's status when it answered
    // other than 200 (0 otherwise); the other fields keep their defaults unless it answered 200.
    struct HistoryFields {
        std::int32_t status = 0;
        double cumplido = 0;
        std::string estado;
        std::string canal;
    };

    // The listing's records from code `desde` upward (only those of client `Id` when it is not
    // empty), added to `l`; adds nothing when none matches. Throws OdbcError when a query fails.
    void list_dossiers(LineList& l, std::int32_t desde, const std::string& Id);

    // The dossier row's fields that the header reads before its first lookup, read in this
    // order (the first that does not convert decides the error page).
    struct HeaderRow {
        std::int32_t cod = 0;
        std::string carpeta;
        std::string tipo_oper;
        std::string carpetacli;
        std::string cliente;
        std::int32_t dua = 0;
        double numerado = 0;
        std::int32_t aduana = 0;
        std::int32_t transporte = 0;
        std::int32_t cp = 0;
    };

    // Where an outside service's answer goes in the document, in the order of the answer.
    enum class OutsidePart { Cumplido, Estado, Canal, TaxStubs, Status };
    // The document as read from the databases: its lines so far, and the places where the
    // outside services' answers go once the reads have ended.
    struct DocumentDraft {
        LineList l;
        std::vector<std::pair<OutsidePart, std::size_t>> places;
        // The declaration's texts for the tax stub call.
        std::string sdua;
        std::string sano;
        void leave_room(OutsidePart part) { places.emplace_back(part, l.bytes().size()); }
        bool has_room(OutsidePart part) const;
    };

    // Everything of the document of dossier `cod` that the databases give, into `d`; starts the
    // outside calls as soon as the declaration is known. Throws on a failure (database, value
    // conversion, the outside library).
    void read_document(std::int32_t cod, DocumentDraft& d);
    // Takes the outside answers and writes the whole answer. `failure` is what stopped the reads
    // (null when nothing did): it is thrown at the place where the reads would have stopped,
    // so that an outside failure that would have come first still wins.
    ByteBuffer finish_document(DocumentDraft& d, const std::exception_ptr& failure);
    void write_outside_part(LineList& l, OutsidePart part, const HistoryFields& history,
                            LineList& stubs) const;

    // The document's header sections, read from the dossier row that `cons` stands on, in the
    // order of the answer: "<TipoRegistro>" to "<Canal>". Returns the dossier's code.
    std::int32_t write_dossier_header(DocumentDraft& d, const Query& cons);
    static HeaderRow read_header_row(const Query& cons);
    static void write_identity(LineList& l, const HeaderRow& row, const std::string& sdua);
    // "<Ano>", "<Numerado>" and the room for "<Cumplido>"; starts the outside calls when the
    // dossier is numbered. Returns the year text ("" when not numbered).
    std::string write_declaration_dates(DocumentDraft& d, const HeaderRow& row);
    void write_dispatch_and_places(LineList& l, const Query& cons, const HeaderRow& row);
    // The folio number of folder `carpeta`, read on `cons1`; empty text when it has none.
    static std::string folio_of(Query& cons1, const std::string& carpeta);
    static void write_weights_and_values(LineList& l, const Query& cons, Query& cons1,
                                         const HeaderRow& row);
    static void write_header_closing(DocumentDraft& d, const Query& cons);

    // The document's detail sections, each from its own statement on `cons1`.
    static void write_invoices(LineList& l, Query& cons1, std::int32_t cod);
    static void write_containers(LineList& l, Query& cons1, std::int32_t cod);
    static void write_package_kinds(LineList& l, Query& cons1, std::int32_t cod);
    static void write_tariff_lines(LineList& l, Query& cons1, std::int32_t cod);
    static void write_stock_movements(LineList& l, Query& cons1, std::int32_t cod);

    // Closes the queries and ends the read transaction of both connections (see
    // Connection::end_reads); throws the first failure, having tried both.
    void end_reads();
    // end_reads() on a path that already fails: a failure only marks its connection broken.
    void end_reads_quietly() noexcept;

    // Reference lookups of the dossier document; each gives its default when no row matches.
    std::int32_t doy_pais(std::int32_t cod, const std::string& campo);
    void datos_proveedor(std::int32_t cp, std::string& nombre, std::int32_t& pais);
    std::int32_t doy_cod_depo(const std::string& nombre);
    std::string doy_Transporte(std::int32_t cod);
    std::string doy_TipoDespacho(std::int32_t cod);
    // The credentials of the broker of dossier `cod`; empty ones when no row matches.
    Credentials Cargo_user_Pass(std::int32_t cod);

    // Outbound lookups (customs history, tax payment stubs); both ask nothing without
    // credentials (user_dna empty): the history gives its defaults, the stubs no lines.
    // start_outside_calls starts both calls (the stubs for `sdua` and `sano`); Datos_Hist waits
    // for the history answer of the started calls (defaults when none were started);
    // cargo_impuestos takes the stub answer when a call was started, and otherwise makes its own.
    void start_outside_calls(std::int32_t aduana, std::int32_t ano, std::int32_t dua,
                             const std::string& sdua, const std::string& sano);
    HistoryFields Datos_Hist();
    void cargo_impuestos(const std::string& dua, const std::string& ano, LineList& l);

    ModuleConnections& connections_;
    Connection& base;
    Query cons;
    Query cons1;
    Connection& BaseDNA;
    Query consDNA;

    std::string user_dna;
    std::string pass_dna;
    // The outside calls started by Datos_Hist; abandoned with the module when not taken.
    PendingCallsOwner pending_calls;
};

}  // namespace dossierxml
