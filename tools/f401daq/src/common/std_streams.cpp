#include "common/std_streams.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace f401daq {

void guard_standard_streams()
{
    const int modes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int got = ::open("/dev/null", modes[fd]);  // the lowest free number: this one
            if (got >= 0 && got != fd) {
                ::dup2(got, fd);
                ::close(got);
            }
        }
    }
}

}  // namespace f401daq
