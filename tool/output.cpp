// Text through a buffer into a descriptor.
#include <unistd.h>

#include <cerrno>

#include "tool/wqftool.h"

namespace tool {

// Writes the whole buffer to the descriptor, going on after short writes and interrupted calls;
// the first failure stays in error_ and the buffer is emptied regardless.
bool text_sink::flush() {
    std::size_t done = 0;
    while (error_ == 0 && done < buf_.size()) {
        const ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) error_ = w < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(w);
    }
    buf_.clear();
    return error_ == 0;
}

}  // namespace tool
