// What the big-answer benchmark checks of a CGI answer written to a file, read in small pieces:
// the runner must stay small, because a started program's peak memory counts its starter's too.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace dossierxml::bench {

// The header block, the body's size and last bytes, and how often each piece occurs in it.
struct AnswerFacts {
    std::string header;
    std::size_t body_size = 0;
    std::string tail;  // the last bytes of the body
    std::map<std::string, std::size_t> counts;
};

inline AnswerFacts scan_answer(const std::string& path, const std::vector<std::string>& pieces) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path);
    AnswerFacts facts;
    std::string window;  // the unread end of the last chunk plus the next chunk
    std::vector<char> chunk(1 << 20);
    bool in_body = false;
    std::size_t read = 0;
    while ((read = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        window.append(chunk.data(), read);
        if (!in_body) {
            const auto blank = window.find("\r\n\r\n");
            if (blank == std::string::npos)
                continue;
            facts.header = window.substr(0, blank + 4);
            window.erase(0, blank + 4);
            in_body = true;
        }
        facts.body_size += window.size();
        for (const auto& piece : pieces) {
            for (auto at = window.find(piece); at != std::string::npos;
                 at = window.find(piece, at + 1))
                ++facts.counts[piece];
        }
        const std::size_t keep = std::min<std::size_t>(window.size(), 32);
        facts.tail = window.substr(window.size() - keep);
        // Keep the last bytes for a piece cut in two; they were counted already.
        facts.body_size -= keep;
        window.erase(0, window.size() - keep);
        for (const auto& piece : pieces) {
            for (auto at = window.find(piece); at != std::string::npos;
                 at = window.find(piece, at + 1))
                --facts.counts[piece];
        }
    }
    facts.body_size += window.size();
    std::fclose(file);
    return facts;
}

// Checks a CGI answer: a 200 status, a Content-Length that matches the body, a body that ends the
// document. Throws when it is not so.
inline void check_answer(const AnswerFacts& facts) {
    if (facts.header.rfind("Status: 200 OK\r\n", 0) != 0)
        throw std::runtime_error("answer is not a success: " + facts.header);
    const auto length_at = facts.header.find("Content-Length: ");
    if (length_at == std::string::npos ||
        std::stoul(facts.header.substr(length_at + 16)) != facts.body_size)
        throw std::runtime_error("Content-Length does not match the body");
    if (facts.tail.size() < 9 || facts.tail.compare(facts.tail.size() - 9, 9, "</Root>\r\n") != 0)
        throw std::runtime_error("the body does not end the document");
}

}  // namespace dossierxml::bench
