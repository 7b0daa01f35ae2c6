// The system hooks of the C library. The firmware has no files and no console: output is
// discarded, input is at its end at once, and no process exists but this one.
#include <errno.h>
#include <sys/stat.h>

extern "C" {

int __io_putchar(int ch) __attribute__((weak));
int __io_getchar(void) __attribute__((weak));

int _getpid(void) { return 1; }

int _kill(int pid, int sig)
{
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

[[noreturn]] void _exit(int status)
{
    _kill(status, -1);
    for (;;) {
    }
}

int _read(int file, char* ptr, int len)
{
    (void)file;
    if (&__io_getchar != nullptr) {
        for (int i = 0; i < len; ++i) {
            ptr[i] = static_cast<char>(__io_getchar());
        }
        return len;
    }
    (void)ptr;
    return 0;
}

int _write(int file, char* ptr, int len)
{
    (void)file;
    if (&__io_putchar != nullptr) {
        for (int i = 0; i < len; ++i) {
            __io_putchar(ptr[i]);
        }
    }
    return len;
}

int _close(int file)
{
    (void)file;
    return -1;
}

int _fstat(int file, struct stat* st)
{
    (void)file;
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int file)
{
    (void)file;
    return 1;
}

int _lseek(int file, int ptr, int dir)
{
    (void)file;
    (void)ptr;
    (void)dir;
    return 0;
}
}
