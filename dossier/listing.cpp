// The dossier listing: the dossiers from a given code upward, optionally of one client only.
//
// A listing has no bound: it is read in chunks of rows, each its own statement starting past the
// last code of the one before ("where cod>=" the next code, "order by cod", a row limit), in the
// request's one read transaction, so that no driver holds more than a chunk of the result at
// once (SQLite's and, without their streaming options, PostgreSQL's and MariaDB's drivers hold
// a statement's whole result); `cod` is the table's key, so the chunks together are the one
// statement's rows in its order. The rows of a chunk are fetched in blocks where the driver
// allows. The answer itself is held in memory only up to [Answers] MemoryBytes and goes on in an
// unnamed temporary file past that.
#include <limits>
#include <string>

#include "config/setting_numbers.hpp"
#include "dossier/web_module.hpp"
#include "util/lenient_number.hpp"

namespace dossierxml {
namespace {

// Rows per statement: a chunk's result costs a driver a few MiB at most, and a new statement
// per chunk is a small share of reading its rows.
constexpr long kChunkRows = 10000;
// Rows per fetch call where the driver fetches in blocks.
constexpr std::size_t kBlockRows = 128;

std::string temp_folder() {
    std::string folder = setting_text(Setting::TempFolder);
    return folder.empty() ? std::string(declaration(Setting::TempFolder).default_text) : folder;
}

}  // namespace

void TWebModule1::WebModule1ListadoAction(const CgiRequest& Request, CgiResponse& Response,
                                          bool& /*Handled*/) {
    const std::int32_t desde = lenient_int(Request.field("DESDE"));
    const std::string Id = Request.field("ID");

    LineList l;
    l.spill_past(static_cast<std::size_t>(setting_number(Setting::AnswerMemory)), temp_folder());
    l.add("<Root>");
    // An identifier holding a NUL is carried by no client; asked, a database would compare it
    // cut at the NUL and could list another client's dossiers.
    if (can_equal_stored_text(Id))
        list_dossiers(l, desde, Id);
    end_reads();
    l.add("</Root>");

    Response.body = l.take();
    Response.content_type = "text/xml";
}

void TWebModule1::list_dossiers(LineList& l, std::int32_t desde, const std::string& Id) {
    std::int32_t i = 0;
    std::int64_t from = desde;
    long chunk_rows = kChunkRows;
    // A chunk shorter than the limit was the last.
    while (chunk_rows == kChunkRows && from <= std::numeric_limits<std::int32_t>::max()) {
        cons.close();
        cons.clear_sql();
        cons.add("select numero,cod,tipo_oper,importador from d0000006");
        cons.add("where cod>=?");
        cons.bind_int(static_cast<std::int32_t>(from));
        if (!Id.empty()) {
            // The client identifier is outside input: it travels as a bound value, never as SQL.
            cons.add("and importador in (select nombre from dua00004 where codigo=?)");
            cons.bind(Id);
        }
        cons.add("order by cod");
        cons.add("limit " + std::to_string(kChunkRows));
        cons.fetch_in_blocks(kBlockRows);
        // The chunks together keep to the query limit, as the one statement they make up.
        if (i == 0)  // the first chunk: no row read yet
            cons.open();
        else
            cons.open_continuing();

        chunk_rows = 0;
        if (cons.eof())
            break;
        const std::size_t col_cod = cons.column("cod");
        const std::size_t col_numero = cons.column("numero");
        const std::size_t col_importador = cons.column("importador");
        const std::size_t col_tipo_oper = cons.column("tipo_oper");
        while (!cons.eof()) {
            ++i;
            ++chunk_rows;
            const std::int32_t cod = cons.as_int(col_cod);
            // The texts go from the driver's UTF-16 straight into the answer's bytes.
            l.numbered_start("Record", i);
            l.element("Codigo", cod);
            l.text_element("Carpeta", cons.as_utf16(col_numero));
            l.text_element("Operacion", cons.as_utf16(col_tipo_oper));
            l.cleaned_element("Cliente", cons.as_utf16(col_importador));
            l.add("</Record>");
            from = std::int64_t{cod} + 1;
            cons.next();
        }
    }
    cons.close();
}

}  // namespace dossierxml
