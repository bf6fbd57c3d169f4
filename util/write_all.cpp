/*
 * Gathers the non-empty pieces into an iovec array and offers what remains to the caller's writer
 * until nothing is left, with `first` marking the earliest part not yet fully taken.
 */
#include "util/write_all.hpp"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace dossierxml {

void write_all(const std::vector<std::string_view>& pieces, const WriteSome& write_some,
               const WaitWritable& wait_writable) {
    std::vector<iovec> parts;
    parts.reserve(pieces.size());
    for (const std::string_view piece : pieces) {
        if (!piece.empty())
            parts.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < parts.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
        const ssize_t n = write_some(&parts[first], count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable();
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "writing");
        }
        auto left = static_cast<std::size_t>(n);
        // Skips the parts taken whole, then moves the start of the one cut midway. With parts of
        // 4, 5 and 2 bytes and 6 taken, `first` becomes 1 and that part keeps 3 bytes from offset
        // 2.
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

}  // namespace dossierxml
