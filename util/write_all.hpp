// Writing pieces of bytes whole through a call that may take only part of them (writev on a
// pipe, sendmsg on a non-blocking socket): the one loop that moves past what each call took.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <functional>
#include <string_view>
#include <vector>

namespace dossierxml {

// Writes up to `count` of `parts` (never more than IOV_MAX) and returns the bytes taken, or -1
// with errno set, as writev does.
using WriteSome = std::function<ssize_t(const iovec* parts, int count)>;
// Called when the writer would block (EAGAIN): waits until it can go on, or throws to give up.
using WaitWritable = std::function<void()>;

// Writes every byte of `pieces`, in order, with `write_some`, calling it again after a partial
// write or EINTR and calling `wait_writable` after EAGAIN. The bytes must stay where they are
// until it returns. Throws std::system_error for any other failure of `write_some`, and whatever
// `wait_writable` throws.
void write_all(const std::vector<std::string_view>& pieces, const WriteSome& write_some,
               const WaitWritable& wait_writable);

}  // namespace dossierxml
