// The table of settings against the code and the documents: every key the program reads is read
// through the table (no section or key written as text elsewhere), and the README's table and
// the manual's list of keys are exactly the table's, with its defaults. The two documents' parts
// are written from the table: DOSSIERXML_WRITE_DOCS=1 rewrites them when they differ.
#include "config/setting_table.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/document_part.hpp"
#include "tests/support/engines.hpp"

namespace dossierxml {
namespace {

using testing::source_dir;

// Opened in binary mode so the bytes arrive as stored. A file that cannot be opened gives an empty
// string, not an error, so callers see a document with no lines.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- the documents' parts, written from the table ----

std::string limits_text(const SettingDeclaration& setting) {
    switch (setting.kind) {
        case SettingKind::Number: {
            std::string text = std::to_string(setting.min) + " to " + std::to_string(setting.max);
            // A count has an empty unit, so its text ends with the upper limit, as in "1 to 128",
            // with no trailing space.
            if (*setting.unit != '\0')
                text += std::string(" ") + setting.unit;
            // Zero is explained just where it is a permitted value; for a larger minimum
            // zero_means is not read here.
            if (setting.min == 0)
                text += std::string(" (0: ") + setting.zero_means + ")";
            return text;
        }
        case SettingKind::Switch:
            return "on or off";
        case SettingKind::Path:
            return "a path starting with `/`";
        case SettingKind::AddressList:
            return "numeric IPv4 or IPv6 addresses separated by commas, or `any`";
        case SettingKind::Account:
            return "an account of the system";
        case SettingKind::Group:
            return "a group of the system";
        case SettingKind::Address:
            return "`http://` or `https://`, host and port";
        case SettingKind::File:
            return "a readable PEM file";
        default:
            // Text and Secret land here. A new kind would too, and both documents would then
            // describe it as free text until it gets its own case.
            return "any text";
    }
}

// Gives the README cell for a default. Positive numbers and address lists are put in backticks as
// literal values; the rest, including a number whose default is 0, is shown as the table words it.
// The manual takes the field itself instead, without these backticks.
std::string default_text(const SettingDeclaration& setting) {
    if (setting.kind == SettingKind::Number && setting.default_number > 0)
        return std::string("`") + setting.default_text + "`";
    if (setting.kind == SettingKind::AddressList)
        return std::string("`") + setting.default_text + "`";
    return setting.default_text;
}

// Builds the README part in the table's own order, so reordering the declarations changes the
// expected document as well. The header and separator rows have six columns, and each row built
// below must keep to the same six.
std::string markdown_table() {
    std::string text =
        "| section | key | default | values | reload | meaning |\n|---|---|---|---|---|---|\n";
    for (const SettingDeclaration& setting : setting_table()) {
        text += std::string("| `") + setting.section + "` | `" + setting.key + "` | " +
                default_text(setting) + " | " + limits_text(setting) + " | " +
                (setting.reload_applies ? "applies" : "restart") + " | " + setting.meaning + " |\n";
    }
    return text;
}

// Markdown `code` as roff bold, and minus signs as roff wants them.
std::string roff(const std::string& markdown) {
    std::string out;
    // Tells whether the next backtick opens or closes a bold span. Backticks must come in pairs:
    // "a-b `any`" becomes "a\-b \fBany\fR", while a lone one would leave the text after it bold.
    bool code = false;
    for (const char c : markdown) {
        if (c == '`') {
            out += code ? "\\fR" : "\\fB";
            code = !code;
        } else if (c == '-') {
            // A bare hyphen may be typeset as a typographic hyphen; the escaped form stays a plain
            // minus that can be searched for and copied.
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string man_entries() {
    std::string text;
    for (const SettingDeclaration& setting : setting_table()) {
        std::string meaning = roff(setting.meaning);
        // The meaning is followed by another sentence in the manual, so it gets a full stop unless
        // it has one. back() needs a non-empty string, which holds because a test below demands a
        // meaning for each setting.
        if (meaning.back() != '.')
            meaning += '.';
        // ".BR" sets its arguments alternately in bold and roman, so `.BR [FastCGI] " Workers"`
        // prints a bold section and a roman key. The quotes keep the leading space inside the
        // second argument; without them the two would print joined.
        text += std::string(".TP\n.BR [") + setting.section + "] \" " + setting.key + "\"\n" +
                meaning + "\nDefault: " + roff(setting.default_text) +
                "; values: " + roff(limits_text(setting)) + "; " +
                (setting.reload_applies ? "a reload applies a change" : "read at the start only") +
                ".\n";
    }
    return text;
}

// Fixes the last argument for both documents, so the two tests below differ just in path, marks
// and expected text.
void expect_part(const std::string& path, const std::string& begin, const std::string& end,
                 const std::string& expected) {
    testing::expect_document_part(path, begin, end, expected, "the table of settings");
}

TEST(SettingTable, TheReadmeListsExactlyTheDeclaredKeysWithTheirDefaults) {
    expect_part(source_dir() + "/README.md", "<!-- settings table: begin -->",
                "<!-- settings table: end -->", markdown_table());
}

TEST(SettingTable, TheManualListsExactlyTheDeclaredKeysWithTheirDefaults) {
    // Once the C++ escapes are resolved the marks start with .\" which is a roff comment, so they
    // stay out of the printed page.
    expect_part(source_dir() + "/docs/dossierxml.cgi.8", ".\\\" settings table: begin",
                ".\\\" settings table: end", man_entries());
}

// Checks one direction, from the sample to the table: a key that was renamed or removed in the
// table but left in the sample fails here. The next test checks the other direction.
TEST(SettingTable, TheExampleFileNamesOnlyDeclaredKeys) {
    std::istringstream lines(read_text(source_dir() + "/examples/dossierxml.ini"));
    std::string section;
    const std::regex header(R"(^\s*\[([^\]]+)\])");
    // The optional semicolon lets a commented-out key count like a set one: "Workers = 4" and
    // ";Workers = 4" both give "Workers". A comment line that begins with a single word and an
    // equals sign is therefore taken for a key too.
    const std::regex key(R"(^\s*;?\s*([A-Za-z]+)\s*=)");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, header)) {
            // The section holds until the next header, so keys are looked up under the header last
            // seen. A key before the first header is looked up under an empty section.
            section = match[1];
        } else if (std::regex_search(line, match, key)) {
            EXPECT_NE(find_own_declaration(section, match[1].str()), nullptr)
                << "[" << section << "] " << match[1];
        }
    }
}

// The sample is where an operator looks for what can be set: every declared key is in it, under
// its section, set or commented out.
TEST(SettingTable, TheExampleFileNamesEveryDeclaredKey) {
    std::istringstream lines(read_text(source_dir() + "/examples/dossierxml.ini"));
    // Holds pairs because a key is identified together with its section. The comparison is exact,
    // unlike the lookup in the previous test: "workers" in the sample would pass there but not
    // count as "Workers" here.
    std::set<std::pair<std::string, std::string>> named;
    std::string section;
    const std::regex header(R"(^\s*\[([^\]]+)\])");
    const std::regex key(R"(^\s*;?\s*([A-Za-z]+)\s*=)");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, header))
            section = match[1];
        else if (std::regex_search(line, match, key))
            named.emplace(section, match[1]);
    }
    for (const SettingDeclaration& setting : setting_table())
        EXPECT_TRUE(named.contains({setting.section, setting.key}))
            << "[" << setting.section << "] " << setting.key << " is not in the sample";
}

// ---- the code reads every setting through the table ----

// The text of a source file without its comments (a "//" outside a string literal ends a line).
std::string code_of(const std::string& path) {
    std::istringstream in(read_text(path));
    std::string code;
    for (std::string line; std::getline(in, line);) {
        // Starts afresh on each line, since an ordinary string literal does not run over a line
        // end.
        bool in_string = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A quote right after a backslash is part of the literal's text and does not end it.
            // The test on i keeps line[i - 1] from reaching before the start of the line.
            if (line[i] == '"' && (i == 0 || line[i - 1] != '\\'))
                in_string = !in_string;
            if (!in_string && line.compare(i, 2, "//") == 0) {
                line.erase(i);
                break;
            }
        }
        // The line end is put back so that neighbouring lines do not run together; the literal
        // pattern used on this text relies on it to stop at a line's end.
        code += line + "\n";
    }
    return code;
}

// The keys, which no text of the program's sources may be, and the sections, which none may
// name in brackets ("[Services] ..."): a setting is named with setting_name. (A section alone is
// no fault: "Database" is also a key of odbc.ini, "DUA" a data source's name.)
std::set<std::string> setting_keys() {
    // A key declared in two sections appears once here, which is enough because the source scan
    // compares the bare key.
    std::set<std::string> keys;
    for (const SettingDeclaration& setting : setting_table())
        keys.insert(setting.key);
    return keys;
}

std::set<std::string> setting_sections() {
    std::set<std::string> sections;
    for (const SettingDeclaration& setting : setting_table())
        sections.insert(setting.section);
    return sections;
}

TEST(SettingTable, NoSourceReadsASettingOrNamesOneOutsideTheTable) {
    // These files may call the readers or spell out names, and they are skipped entirely. The
    // paths are compared as folder, slash and file name, so moving or renaming one of them means
    // changing this list.
    const std::set<std::string> allowed_readers = {
        "config/settings.hpp", "config/settings.cpp", "config/setting_numbers.hpp",
        "config/setting_numbers.cpp", "config/setting_table.cpp"};
    // The word boundary and the parenthesis restrict this to calls of exactly these names:
    // "own_setting (" matches, "own_settings(" and "my_own_setting(" do not.
    const std::regex reader(R"(\b(get_ini|own_setting|own_setting_number)\s*\()");
    // The raw string needs its own delimiter because the pattern itself contains a parenthesis
    // followed by a quote. A backslash is consumed together with the character after it, so an
    // escaped quote does not end the literal.
    const std::regex literal(R"x("((?:[^"\\\n]|\\.)*)")x");
    const std::regex bracketed(R"(\[([A-Za-z]+)\])");
    const std::set<std::string> keys = setting_keys();
    const std::set<std::string> sections = setting_sections();
    // Counts the files really scanned, so that the final check can tell a clean scan from one that
    // found nothing to read.
    int files = 0;
    for (const char* folder : {"util", "config", "db", "outbound", "dossier", "fastcgi",
                               "fastcgi_host", "pool", "self_check", "service"}) {
        // The iterator does not descend into subfolders and throws if the folder is missing, so a
        // renamed folder fails the test. A new source folder has to be added to the list above to
        // be scanned.
        for (const auto& entry : std::filesystem::directory_iterator(source_dir() + "/" + folder)) {
            const std::string name = entry.path().filename().string();
            // Tests are left out because they name keys as text on purpose, as this one does
            // further down.
            if (!(name.ends_with(".cpp") || name.ends_with(".hpp")) || name.ends_with("_test.cpp"))
                continue;
            const std::string relative = std::string(folder) + "/" + name;
            if (allowed_readers.count(relative) != 0)
                continue;
            ++files;
            const std::string code = code_of(entry.path().string());
            EXPECT_FALSE(std::regex_search(code, reader))
                << relative << " reads a setting without the table";
            // The iterator keeps positions within the searched string, so code must stay alive and
            // unchanged throughout the loop.
            for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it) {
                const std::string text = (*it)[1];
                // The whole literal must equal a key to fail: "Workers" is caught, a sentence that
                // merely contains the word is not.
                EXPECT_EQ(keys.count(text), 0u)
                    << relative << " names the key \"" << text << "\" as text";
                std::smatch match;
                // For "[Services] SlowAfterMs" the captured word is "Services", which is a
                // declared section, so the literal fails. A bracketed word that names no section
                // passes.
                if (std::regex_search(text, match, bracketed)) {
                    EXPECT_EQ(sections.count(match[1]), 0u)
                        << relative << " names a setting as text: \"" << text << "\"";
                }
            }
        }
    }
    EXPECT_GT(files, 50);
}

// ---- the table itself ----

TEST(SettingTable, EachKeyIsDeclaredOnceWithADefaultWithinItsLimits) {
    std::set<std::string> names;
    for (const SettingDeclaration& setting : setting_table()) {
        // insert() reports false for a name already present, so a second declaration with the same
        // section and key fails here.
        EXPECT_TRUE(names.insert(setting_name(setting.id)).second) << setting_name(setting.id);
        EXPECT_NE(std::string(setting.meaning), "") << setting_name(setting.id);
        if (setting.kind != SettingKind::Number)
            continue;
        EXPECT_LE(setting.min, setting.default_number) << setting_name(setting.id);
        EXPECT_LE(setting.default_number, setting.max) << setting_name(setting.id);
        // Compares two truth values, so it works both ways: a minimum of 0 needs an explanation of
        // zero, and any other minimum must leave it empty. The field is dereferenced, so a Number
        // row must hold an empty string there, not null.
        EXPECT_EQ(setting.min == 0, *setting.zero_means != '\0') << setting_name(setting.id);
    }
}

// A kind whose values its own judgement cannot tell apart (any text is a list, an account or a
// group until the list's rule or the system says otherwise) is judged by its row's check: a row
// without one would let every value through.
TEST(SettingTable, EachRowOfAKindItsJudgementCannotTellHasItsCheck) {
    const std::set<SettingKind> needing_a_check = {SettingKind::AddressList, SettingKind::Account,
                                                   SettingKind::Group};
    std::set<Setting> of_those_kinds;
    for (const SettingDeclaration& setting : setting_table()) {
        if (needing_a_check.count(setting.kind) == 0)
            continue;
        EXPECT_NE(setting.check, nullptr) << setting_name(setting.id);
        of_those_kinds.insert(setting.id);
    }
    // Comparing the whole set means a new setting of one of these kinds fails until it is listed
    // here, and so does one that changes to another kind.
    EXPECT_EQ(of_those_kinds, (std::set<Setting>{Setting::AllowedClients, Setting::SocketGroup,
                                                 Setting::FastCgiUser}));
}

TEST(SettingTable, ValuesReadOrSayWhyNot) {
    const SettingDeclaration& workers = declaration(Setting::Workers);
    const SettingDeclaration& keep_alive = declaration(Setting::KeepAlive);
    const SettingDeclaration& clients = declaration(Setting::AllowedClients);
    const SettingDeclaration& user = declaration(Setting::FastCgiUser);
    const SettingDeclaration& group = declaration(Setting::SocketGroup);
    // Each row pairs a value with the exact message expected. "129" is readable but above 128, so
    // it gets the limits message, while "1234567890" is refused as a number altogether. "::1,"
    // leaves an empty address after the comma. The values built with length 6 hold a zero byte
    // after "root" and must not be cut short there and accepted as "root".
    const struct {
        const SettingDeclaration& setting;
        std::string value;
        std::string problem;  // empty: it reads
    } cases[] = {
        {workers, "8", ""},
        {workers, "128", ""},
        {workers, "abc", "\"abc\" is not a whole number above 0"},
        {workers, "-5", "\"-5\" is not a whole number above 0"},
        {workers, "129", "129 is out of its limits 1 to 128"},
        {workers, "0", "0 is out of its limits 1 to 128"},
        {workers, "1234567890", "\"1234567890\" is not a whole number above 0"},
        {keep_alive, "0", ""},
        {keep_alive, "x", "\"x\" is not a whole number"},
        {declaration(Setting::GracefulStop), "0", "0 is out of its limits 1 to 3600"},
        {declaration(Setting::SlowAfterMs), "60000", ""},
        {declaration(Setting::SlowAfterMs), "60001", "60001 is out of its limits 1 to 60000"},
        {declaration(Setting::LogErrors), "YES", ""},
        {declaration(Setting::LogErrors), "maybe", "\"maybe\" is neither on nor off"},
        {declaration(Setting::StatusPath), "/status", ""},
        {declaration(Setting::StatusPath), "status", "\"status\" does not start with \"/\""},
        // The kinds the rows' checks judge.
        {clients, "127.0.0.1, ::1", ""},
        {clients, "any", ""},
        {clients, "localhost", "\"localhost\" is not a numeric IPv4 or IPv6 address (nor \"any\")"},
        {clients, "::1,", "\"\" is not a numeric IPv4 or IPv6 address (nor \"any\")"},
        {user, "root", ""},
        {user, "no-such-account-dossierxml", "no account named \"no-such-account-dossierxml\""},
        {user, std::string("root\0x", 6), "no account named \"" + std::string("root\0x", 6) + "\""},
        {group, "root", ""},
        {group, "no-such-group-dossierxml", "no group named \"no-such-group-dossierxml\""},
        {group, std::string("root\0x", 6), "no group named \"" + std::string("root\0x", 6) + "\""},
    };
    for (const auto& c : cases) {
        // No problem is turned into an empty string, so accepted and refused values go through the
        // same comparison.
        EXPECT_EQ(value_problem(c.setting, c.value).value_or(""), c.problem)
            << setting_name(c.setting.id) << " = " << c.value;
    }
    // The numeric reading must agree with the judgement above: a value that has a problem gives no
    // number, rather than one clamped to the limit.
    EXPECT_EQ(number_within_limits(workers, "12"), 12);
    EXPECT_EQ(number_within_limits(workers, "129"), std::nullopt);
}

TEST(SettingTable, NamesAndLookUpIgnoreLetterCase) {
    EXPECT_EQ(setting_name(Setting::SlowAfterMs), "[Services] SlowAfterMs");
    // Section and key are both given in another letter case than declared, so this fails if either
    // is compared exactly.
    const SettingDeclaration* found = find_own_declaration("fastcgi", "WORKERS");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, Setting::Workers);
    EXPECT_EQ(find_own_declaration("CONFIG", "USER"), nullptr) << "another file's key";
    EXPECT_EQ(find_own_declaration("FastCGI", "Threads"), nullptr);
}

}  // namespace
}  // namespace dossierxml
