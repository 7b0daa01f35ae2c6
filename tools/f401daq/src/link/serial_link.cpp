// Serial devices: a USB virtual COM port through libserialport (115200 8N1, no flow control),
// or a pseudo-terminal such as the emulated board's, which libserialport 0.1.1 does not
// accept (it finds no sysfs entry for /dev/pts/N); those get the same settings by termios.
// The board really runs at 115 107.9 baud; a USB virtual COM port takes the 0.08 % difference
// in its stride and a pty has no baud rate at all.
#include "link/fd_link.h"
#include "link/port_list.h"

#include <fcntl.h>
#include <libserialport.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace f401daq {

namespace {

std::string permission_hint(const std::string& path)
{
    return "permission denied on " + path +
           ": add yourself to the dialout group (sudo usermod -aG dialout $USER), then log in again";
}

std::string busy_message(const std::string& path)
{
    return path +
           " is in use by another program (a terminal program such as picocom, minicom or screen, or "
           "another f401daq); close that one first";
}

// One program at a time on the port, or the records would be split between them. An advisory
// lock, which other f401daq runs and the terminal programs that lock the port respect (root
// included), and TIOCEXCL, with which the kernel refuses further opens of the tty to every
// program without CAP_SYS_ADMIN.
void take_exclusive(int fd, const std::string& path)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        throw OpenError(OpenError::Kind::Busy, busy_message(path));
    }
    ::ioctl(fd, TIOCEXCL);
}

// TIOCEXCL stays on the tty until its last close, and a pty's master side may hold it open
// longer than we do.
void release_exclusive(int fd) { ::ioctl(fd, TIOCNXCL); }

class SerialLink : public FdLink {
public:
    SerialLink(int fd, const std::string& path, PortIdentity id) : FdLink(fd, path), id_(std::move(id)) {}
    std::optional<PortIdentity> identity() const override { return id_; }

private:
    PortIdentity id_;
};

class SpLink : public SerialLink {
public:
    SpLink(sp_port* port, int fd, const std::string& path, PortIdentity id)
        : SerialLink(fd, path, std::move(id)), port_(port)
    {
    }
    ~SpLink() override
    {
        release_exclusive(fd_);
        sp_close(port_);
        sp_free_port(port_);
    }

private:
    sp_port* port_;
};

class TermiosLink : public SerialLink {
public:
    using SerialLink::SerialLink;
    ~TermiosLink() override
    {
        release_exclusive(fd_);
        ::close(fd_);
    }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::unique_ptr<Link> open_with_libserialport(sp_port* port, const std::string& path, PortIdentity id)
{
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        int err = sp_last_error_code();
        std::string msg = sp_last_error_message();
        sp_free_port(port);
        if (err == EACCES || err == EPERM) {
            throw OpenError(OpenError::Kind::PermissionDenied, permission_hint(path));
        }
        if (err == ENOENT || err == ENODEV || err == ENXIO) {
            throw OpenError(OpenError::Kind::NotFound, path + " is gone (" + msg + "). " + known_ports_hint());
        }
        if (err == EBUSY) {
            throw OpenError(OpenError::Kind::Busy, busy_message(path));
        }
        throw OpenError(OpenError::Kind::Other, "cannot open " + path + ": " + msg);
    }
    int fd = -1;
    try {
        if (sp_get_port_handle(port, &fd) != SP_OK) {
            throw OpenError(OpenError::Kind::Other, "cannot open " + path + ": " + sp_last_error_message());
        }
        take_exclusive(fd, path);
    } catch (const OpenError&) {
        sp_close(port);
        sp_free_port(port);
        throw;
    }
    bool ok = sp_set_baudrate(port, 115200) == SP_OK && sp_set_bits(port, 8) == SP_OK &&
              sp_set_parity(port, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(port, 1) == SP_OK &&
              sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) == SP_OK;
    if (!ok) {
        std::string msg = sp_last_error_message();
        release_exclusive(fd);
        sp_close(port);
        sp_free_port(port);
        throw OpenError(OpenError::Kind::Other, "cannot set " + path + " to 115200 8N1: " + msg);
    }
    set_nonblocking(fd);
    return std::make_unique<SpLink>(port, fd, path, std::move(id));
}

std::unique_ptr<Link> open_with_termios(const std::string& path, PortIdentity id)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EACCES || err == EPERM) {
            throw OpenError(OpenError::Kind::PermissionDenied, permission_hint(path));
        }
        if (err == ENOENT || err == ENXIO || err == ENODEV) {
            throw OpenError(OpenError::Kind::NotFound, path + " is gone. " + known_ports_hint());
        }
        if (err == EBUSY) {
            throw OpenError(OpenError::Kind::Busy, busy_message(path));
        }
        throw OpenError(OpenError::Kind::Other, "cannot open " + path + ": " + std::strerror(err));
    }
    termios t{};
    if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        throw OpenError(OpenError::Kind::Other,
                        path + " is not a serial port; give the board's port (see f401daq ports) or tcp:HOST:PORT");
    }
    try {
        take_exclusive(fd, path);
    } catch (const OpenError&) {
        ::close(fd);
        throw;
    }
    // Raw bytes both ways: no echo (it would feed the records back to the board), no line
    // editing, no CR/LF translation.
    ::cfmakeraw(&t);
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        int err = errno;
        release_exclusive(fd);
        ::close(fd);
        throw OpenError(OpenError::Kind::Other, "cannot set " + path + " to 115200 8N1: " + std::strerror(err));
    }
    return std::make_unique<TermiosLink>(fd, path, std::move(id));
}

}  // namespace

std::unique_ptr<Link> open_serial_link(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == EACCES) {
            throw OpenError(OpenError::Kind::PermissionDenied, permission_hint(path));
        }
        throw OpenError(OpenError::Kind::NotFound, path + " does not exist. " + known_ports_hint());
    }
    if (!S_ISCHR(st.st_mode)) {
        throw OpenError(OpenError::Kind::Other,
                        path + " is not a serial port; give the board's port (see f401daq ports) or tcp:HOST:PORT");
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
        throw OpenError(OpenError::Kind::PermissionDenied, permission_hint(path));
    }
    PortIdentity id = identify_port(path);
    sp_port* port = nullptr;
    if (!id.pty && sp_get_port_by_name(path.c_str(), &port) == SP_OK) {
        return open_with_libserialport(port, path, std::move(id));
    }
    return open_with_termios(path, std::move(id));
}

std::unique_ptr<Link> open_link(const PortSpec& spec)
{
    if (spec.kind == PortSpec::Kind::Tcp) {
        return open_tcp_link(spec.host, spec.tcp_port, spec.text);
    }
    return open_serial_link(spec.path);
}

}  // namespace f401daq
